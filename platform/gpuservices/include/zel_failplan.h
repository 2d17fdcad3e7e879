// The fail switches the platform stand-ins read from their environment:
// "Name[:n],..." makes the named call fail from its n-th call on (n is 1
// when missing or 0). Unknown names are ignored.
#ifndef ZEL_FAILPLAN_H
#define ZEL_FAILPLAN_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zelfail {

// Sets aulFailFrom[i] for every switch in pszSpec that names apszNames[i].
inline void ParseFailPlan(const char *pszSpec, const char *const *apszNames, int iCount,
                          unsigned long *aulFailFrom)
{
    if (pszSpec == nullptr)
        return;
    const char *p = pszSpec;
    while (*p != '\0') {
        const char *pszEnd = strchr(p, ',');
        size_t uiLen = pszEnd ? static_cast<size_t>(pszEnd - p) : strlen(p);
        const char *pszColon = static_cast<const char *>(memchr(p, ':', uiLen));
        size_t uiNameLen = pszColon ? static_cast<size_t>(pszColon - p) : uiLen;
        unsigned long ulFrom = 1;
        if (pszColon != nullptr) {
            ulFrom = strtoul(pszColon + 1, nullptr, 10);
            if (ulFrom == 0)
                ulFrom = 1;
        }
        for (int i = 0; i < iCount; i++) {
            if (strlen(apszNames[i]) == uiNameLen && strncmp(apszNames[i], p, uiNameLen) == 0)
                aulFailFrom[i] = ulFrom;
        }
        p += uiLen;
        if (*p == ',')
            p++;
    }
}

}  // namespace zelfail

#endif
