// The remote framebuffer for the compositor's tests: the tests' one peer on
// the fixed abstract address, keeping only the last finished frame.
#ifndef QUBPM_REMOTEFB_H
#define QUBPM_REMOTEFB_H

#include <cstdint>

#include "hang_net.h"
#include "wsegl_remote_peer.h"

namespace qubpm {

class RemoteFramebuffer {
public:
    // Without bKeepFrames only the frames are counted.
    RemoteFramebuffer(uint32_t uiWidth, uint32_t uiHeight, bool bKeepFrames = true)
        : m_uiWidth(uiWidth), m_uiHeight(uiHeight), m_sPeer(Script(uiWidth, uiHeight, bKeepFrames))
    {
        m_bListening = m_sPeer.Start();
    }
    bool Listening() const { return m_bListening; }
    uint32_t Width() const { return m_uiWidth; }
    uint32_t Height() const { return m_uiHeight; }

    unsigned Frames() { return static_cast<unsigned>(m_sPeer.FrameCount()); }
    // Waits until at least this many frames ended; false on timeout.
    bool WaitFrames(unsigned uiCount, int iTimeoutMs = mftest::kHangNetMs)
    {
        return m_sPeer.WaitFrames(uiCount, iTimeoutMs);
    }
    // A pixel (0xAARRGGBB) of the last frame that ended.
    uint32_t Pixel(uint32_t uiX, uint32_t uiY)
    {
        if (uiX >= m_uiWidth || uiY >= m_uiHeight)
            return 0;
        return m_sPeer.LastFrameWord(static_cast<size_t>(uiY) * m_uiWidth + uiX);
    }
    bool Connected() { return m_sPeer.Connected(); }
    // The end of frame n (counted from 1) is not answered until Release():
    // the compositor's next frame then waits in its swap.
    void HoldFrameEnd(unsigned uiFrame) { m_sPeer.HoldEnd(static_cast<int>(uiFrame)); }
    void Release() { m_sPeer.Release(); }
    // From now on each frame ends this much later: the compositor's next
    // frame waits in its swap meanwhile.
    void SlowFrameEnds(int iMs) { m_sPeer.DelayEnds(iMs); }
    // Waits until the end of frame n has been asked for; false on timeout.
    bool WaitFrameEndAsked(unsigned uiFrame, int iTimeoutMs = mftest::kHangNetMs)
    {
        return m_sPeer.WaitRequests(wstest::kEndUpdate, uiFrame, iTimeoutMs);
    }

private:
    static wstest::PeerScript Script(uint32_t uiWidth, uint32_t uiHeight, bool bKeepFrames)
    {
        wstest::PeerScript sScript;
        sScript.uiWidth = uiWidth;
        sScript.uiHeight = uiHeight;
        sScript.uiSlack = 0;
        sScript.uiKeepFrames = bKeepFrames ? 1 : 0;
        return sScript;
    }

    uint32_t m_uiWidth, m_uiHeight;
    wstest::RemotePeer m_sPeer;
    bool m_bListening = false;
};

}  // namespace qubpm

#endif
