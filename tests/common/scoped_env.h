// An environment variable set for a while.
#ifndef MFTEST_SCOPED_ENV_H
#define MFTEST_SCOPED_ENV_H

#include <cstdlib>
#include <string>

namespace mftest {

// An environment variable set to a value (unset for nullptr) while this
// lives; as it was after.
class ScopedEnv {
public:
    ScopedEnv(const char *pszName, const char *pszValue) : m_sName(pszName)
    {
        const char *pszOld = getenv(pszName);
        m_bHad = pszOld != nullptr;
        m_sOld = pszOld ? pszOld : "";
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~ScopedEnv()
    {
        if (m_bHad)
            setenv(m_sName.c_str(), m_sOld.c_str(), 1);
        else
            unsetenv(m_sName.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string m_sName;
    bool m_bHad;
    std::string m_sOld;
};

}  // namespace mftest

#endif
