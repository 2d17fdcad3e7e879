// Configurations: the module's list, each offered with depth 0, 16 and 24.
#include <algorithm>

#include "egl_config.h"

namespace pegl {
namespace {

// How a wanted value is compared: the configuration has at least that much, has exactly that, or
// has all the wanted bits. kIgnore accepts the attribute in a request but does not let it affect
// the choice.
enum RuleKind { kAtLeast, kExact, kMask, kIgnore };

struct Rule {
  EGLint iAttrib;
  RuleKind eKind;
  EGLint iDefault;
};

// Serves both as the list of attributes a request may name and as the defaults for those it leaves
// out. An empty request thus asks for window support, OpenGL ES 1 rendering, level 0 and no
// transparency, so a colour-key configuration must be asked for. Any attribute added here, unless
// it is kIgnore, must also be known to ConfigAttrib.
const Rule kRules[] = {
    {EGL_BUFFER_SIZE, kAtLeast, 0},
    {EGL_RED_SIZE, kAtLeast, 0},
    {EGL_GREEN_SIZE, kAtLeast, 0},
    {EGL_BLUE_SIZE, kAtLeast, 0},
    {EGL_ALPHA_SIZE, kAtLeast, 0},
    {EGL_LUMINANCE_SIZE, kAtLeast, 0},
    {EGL_ALPHA_MASK_SIZE, kAtLeast, 0},
    {EGL_DEPTH_SIZE, kAtLeast, 0},
    {EGL_STENCIL_SIZE, kAtLeast, 0},
    {EGL_SAMPLES, kAtLeast, 0},
    {EGL_SAMPLE_BUFFERS, kAtLeast, 0},
    {EGL_CONFIG_ID, kExact, EGL_DONT_CARE},
    {EGL_CONFIG_CAVEAT, kExact, EGL_DONT_CARE},
    {EGL_COLOR_BUFFER_TYPE, kExact, EGL_RGB_BUFFER},
    {EGL_LEVEL, kExact, 0},
    {EGL_NATIVE_RENDERABLE, kExact, EGL_DONT_CARE},
    {EGL_NATIVE_VISUAL_TYPE, kExact, EGL_DONT_CARE},
    {EGL_TRANSPARENT_TYPE, kExact, EGL_NONE},
    {EGL_TRANSPARENT_RED_VALUE, kExact, EGL_DONT_CARE},
    {EGL_TRANSPARENT_GREEN_VALUE, kExact, EGL_DONT_CARE},
    {EGL_TRANSPARENT_BLUE_VALUE, kExact, EGL_DONT_CARE},
    {EGL_MIN_SWAP_INTERVAL, kExact, EGL_DONT_CARE},
    {EGL_MAX_SWAP_INTERVAL, kExact, EGL_DONT_CARE},
    {EGL_BIND_TO_TEXTURE_RGB, kExact, EGL_DONT_CARE},
    {EGL_BIND_TO_TEXTURE_RGBA, kExact, EGL_DONT_CARE},
    {EGL_SURFACE_TYPE, kMask, EGL_WINDOW_BIT},
    {EGL_RENDERABLE_TYPE, kMask, EGL_OPENGL_ES_BIT},
    {EGL_CONFORMANT, kMask, 0},
    {EGL_MAX_PBUFFER_WIDTH, kIgnore, 0},
    {EGL_MAX_PBUFFER_HEIGHT, kIgnore, 0},
    {EGL_MAX_PBUFFER_PIXELS, kIgnore, 0},
    {EGL_NATIVE_VISUAL_ID, kIgnore, 0},
};
constexpr size_t kRuleCount = sizeof(kRules) / sizeof(kRules[0]);

const EGLint kRenderable = EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT;

// All fields must be zero. An entry with format 0 (RGB565) and drawable type 1 is a real
// configuration, and the list goes on.
bool IsEndEntry(const WSEGLConfig &s) {
  static const WSEGLConfig sZero{};
  return s.ui32DrawableType == sZero.ui32DrawableType && s.ePixelFormat == sZero.ePixelFormat &&
         s.ulNativeRenderable == 0 && s.ulFrameBufferLevel == 0 && s.ulNativeVisualID == 0 &&
         s.ulNativeVisualType == 0 && s.eTransparentType == sZero.eTransparentType &&
         s.ulTransparentColor == 0 && s.ulFramebufferTarget == 0;
}

// EGLint is signed, so a value above 0x7fffffff would turn negative. Here 0xffffffff becomes
// 0x7fffffff and not -1, which is EGL_DONT_CARE.
EGLint ClampToInt(uint32_t ui) { return ui > 0x7fffffffu ? 0x7fffffff : static_cast<EGLint>(ui); }

}  // namespace

// Rebuilds the display's list from scratch. Clearing it destroys the old Config objects, so
// pointers to them from earlier ChooseConfigs calls must not be used afterwards.
void BuildConfigs(Display &sDisplay, const WSEGLCaps *psCaps, WSEGLConfig *psConfigs) {
  sDisplay.apsConfigs.clear();
  EGLint iMinSwap = 1, iMaxSwap = 1;
  // kMaxListEntries stops the walk when the end entry is absent. If a capability appears twice,
  // the later entry wins.
  for (int i = 0; psCaps && i < kMaxListEntries && psCaps[i].eCapsType != WSEGL_NO_CAPS; ++i) {
    if (psCaps[i].eCapsType == WSEGL_CAP_MIN_SWAP_INTERVAL) iMinSwap = ClampToInt(psCaps[i].ui32CapsValue);
    if (psCaps[i].eCapsType == WSEGL_CAP_MAX_SWAP_INTERVAL) iMaxSwap = ClampToInt(psCaps[i].ui32CapsValue);
  }
  static const EGLint kDepths[3] = {0, 16, 24};
  EGLint iNextID = 1;
  for (int i = 0; psConfigs && i < kMaxListEntries && !IsEndEntry(psConfigs[i]); ++i) {
    const WSEGLConfig &sModule = psConfigs[i];
    const uint32_t uiBytes = BytesPerPixel(sModule.ePixelFormat);
    // Skipped before an id is taken, so ids stay consecutive. With all formats usable, the second
    // module entry gets ids 4, 5 and 6 for depths 0, 16 and 24.
    if (uiBytes == 0) continue;  // a format the stand-in cannot write
    for (int iClass = 0; iClass < 3; ++iClass) {
      auto psConfig = std::make_unique<Config>();
      // A plain pointer back, so the Display must not move while its configurations exist.
      psConfig->psDisplay = &sDisplay;
      // Keeps the identity of the module's own entry, while ConfigAttrib answers from the copy
      // taken on the next line.
      psConfig->psModuleConfig = &psConfigs[i];
      psConfig->sCopy = sModule;
      psConfig->iDepth = kDepths[iClass];
      psConfig->iDepthClass = iClass;
      psConfig->iConfigID = iNextID++;
      ColourSizes(sModule.ePixelFormat, psConfig->aiColour);
      psConfig->iBufferSize = static_cast<EGLint>(uiBytes * 8);
      // Without bit 0 the surface type is 0, which the default request for EGL_WINDOW_BIT rejects.
      psConfig->iSurfaceType = (sModule.ui32DrawableType & 1u) ? EGL_WINDOW_BIT : 0;
      psConfig->iMinSwap = iMinSwap;
      psConfig->iMaxSwap = iMaxSwap;
      // The vector holds owning pointers, so a Config keeps its address when the vector grows.
      sDisplay.apsConfigs.push_back(std::move(psConfig));
    }
  }
}

// Answers one attribute for both queries and matching. For an unknown attribute it returns false
// and leaves *piValue untouched.
bool ConfigAttrib(const Config &s, EGLint iAttrib, EGLint *piValue) {
  const WSEGLConfig &m = s.sCopy;
  const bool bKey = m.eTransparentType == WSEGL_COLOR_KEY;
  EGLint v = 0;
  switch (iAttrib) {
    case EGL_BUFFER_SIZE: v = s.iBufferSize; break;
    case EGL_RED_SIZE: v = s.aiColour[0]; break;
    case EGL_GREEN_SIZE: v = s.aiColour[1]; break;
    case EGL_BLUE_SIZE: v = s.aiColour[2]; break;
    case EGL_ALPHA_SIZE: v = s.aiColour[3]; break;
    case EGL_DEPTH_SIZE: v = s.iDepth; break;
    // None of these is offered, so a request for a stencil size of 1, for instance, matches no
    // configuration.
    case EGL_LUMINANCE_SIZE:
    case EGL_ALPHA_MASK_SIZE:
    case EGL_STENCIL_SIZE:
    case EGL_SAMPLES:
    case EGL_SAMPLE_BUFFERS:
    case EGL_MAX_PBUFFER_WIDTH:
    case EGL_MAX_PBUFFER_HEIGHT:
    case EGL_MAX_PBUFFER_PIXELS:
      v = 0;
      break;
    case EGL_CONFIG_ID: v = s.iConfigID; break;
    case EGL_CONFIG_CAVEAT: v = EGL_NONE; break;
    case EGL_COLOR_BUFFER_TYPE: v = EGL_RGB_BUFFER; break;
    case EGL_LEVEL: v = ClampToInt(m.ulFrameBufferLevel); break;
    case EGL_NATIVE_RENDERABLE: v = m.ulNativeRenderable ? EGL_TRUE : EGL_FALSE; break;
    case EGL_NATIVE_VISUAL_ID: v = ClampToInt(m.ulNativeVisualID); break;
    case EGL_NATIVE_VISUAL_TYPE: v = ClampToInt(m.ulNativeVisualType); break;
    case EGL_TRANSPARENT_TYPE: v = bKey ? EGL_TRANSPARENT_RGB : EGL_NONE; break;
    // A colour of 0xFF8040 gives red 255, green 128 and blue 64. The parts are reported even when
    // no colour key is in use.
    case EGL_TRANSPARENT_RED_VALUE: v = static_cast<EGLint>((m.ulTransparentColor >> 16) & 0xff); break;
    case EGL_TRANSPARENT_GREEN_VALUE: v = static_cast<EGLint>((m.ulTransparentColor >> 8) & 0xff); break;
    case EGL_TRANSPARENT_BLUE_VALUE: v = static_cast<EGLint>(m.ulTransparentColor & 0xff); break;
    case EGL_MIN_SWAP_INTERVAL: v = s.iMinSwap; break;
    case EGL_MAX_SWAP_INTERVAL: v = s.iMaxSwap; break;
    case EGL_BIND_TO_TEXTURE_RGB:
    case EGL_BIND_TO_TEXTURE_RGBA:
      v = EGL_FALSE;
      break;
    case EGL_SURFACE_TYPE: v = s.iSurfaceType; break;
    case EGL_RENDERABLE_TYPE:
    case EGL_CONFORMANT:
      v = kRenderable;
      break;
    default:
      return false;
  }
  *piValue = v;
  return true;
}

// Returns an EGL error code. Finding no match is still EGL_SUCCESS with an empty result; an
// unknown attribute gives EGL_BAD_ATTRIBUTE and leaves apsOut as it was. The pointers returned
// belong to the display.
EGLint ChooseConfigs(const Display &sDisplay, const EGLint *piAttribs, std::vector<Config *> &apsOut) {
  EGLint aiWanted[kRuleCount];
  for (size_t i = 0; i < kRuleCount; ++i) aiWanted[i] = kRules[i].iDefault;
  // Names and values alternate, and EGL_NONE ends the list only where a name is due, so it can
  // also be a value, as for EGL_TRANSPARENT_TYPE. A repeated name overrides the earlier one, and a
  // null list means all defaults.
  for (int n = 0; piAttribs && piAttribs[n] != EGL_NONE; n += 2) {
    size_t i = 0;
    while (i < kRuleCount && kRules[i].iAttrib != piAttribs[n]) ++i;
    if (i == kRuleCount) return EGL_BAD_ATTRIBUTE;
    aiWanted[i] = piAttribs[n + 1];
  }
  EGLint iWantedID = EGL_DONT_CARE;
  for (size_t i = 0; i < kRuleCount; ++i)
    if (kRules[i].iAttrib == EGL_CONFIG_ID) iWantedID = aiWanted[i];

  apsOut.clear();
  for (const auto &psConfig : sDisplay.apsConfigs) {
    bool bMatch = true;
    // A requested id decides alone. The other attributes and even the defaults are skipped, so a
    // configuration without window support can be found this way.
    if (iWantedID != EGL_DONT_CARE) {
      bMatch = psConfig->iConfigID == iWantedID;
    } else {
      for (size_t i = 0; i < kRuleCount && bMatch; ++i) {
        const EGLint iWant = aiWanted[i];
        if (kRules[i].eKind == kIgnore || iWant == EGL_DONT_CARE) continue;
        EGLint iHave = 0;
        // The result needs no check because ConfigAttrib knows each attribute in kRules that is
        // not kIgnore.
        ConfigAttrib(*psConfig, kRules[i].iAttrib, &iHave);
        switch (kRules[i].eKind) {
          case kAtLeast: bMatch = iHave >= iWant; break;
          case kExact: bMatch = iHave == iWant; break;
          // Every wanted bit must be present and extra ones do no harm. A wanted mask of 0 accepts
          // everything.
          case kMask: bMatch = (iHave & iWant) == iWant; break;
          case kIgnore: break;
        }
      }
    }
    if (bMatch) apsOut.push_back(psConfig.get());
  }

  // Sort as EGL asks: more of the requested colour bits first, then the
  // smaller buffer, the smaller depth buffer, the lower id.
  bool abCounts[4];
  const EGLint aiColourAttribs[4] = {EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE};
  for (int c = 0; c < 4; ++c) {
    EGLint iWant = 0;
    for (size_t i = 0; i < kRuleCount; ++i)
      if (kRules[i].iAttrib == aiColourAttribs[c]) iWant = aiWanted[i];
    // A colour counts in the sort only if a non-zero size was asked for it; 0 and EGL_DONT_CARE
    // leave it out.
    abCounts[c] = iWant != 0 && iWant != EGL_DONT_CARE;
  }
  auto ColourBits = [&](const Config *p) {
    EGLint iSum = 0;
    for (int c = 0; c < 4; ++c)
      if (abCounts[c]) iSum += p->aiColour[c];
    return iSum;
  };
  // When red of at least 5 is asked for, an 8-bit red sorts ahead of a 5-bit one despite its
  // larger buffer. When no colour is asked for, all sums are 0 and the smaller buffer leads. Ids
  // are unique within a display, so the last comparison settles every tie.
  std::stable_sort(apsOut.begin(), apsOut.end(), [&](const Config *a, const Config *b) {
    if (ColourBits(a) != ColourBits(b)) return ColourBits(a) > ColourBits(b);
    if (a->iBufferSize != b->iBufferSize) return a->iBufferSize < b->iBufferSize;
    if (a->iDepth != b->iDepth) return a->iDepth < b->iDepth;
    return a->iConfigID < b->iConfigID;
  });
  return EGL_SUCCESS;
}

}  // namespace pegl
