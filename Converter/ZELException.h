// The converter's exception: thrown by value, it carries a pointer to its
// message, which must outlive it (constant text or the global strError).
#ifndef ZELEXCEPTION_H
#define ZELEXCEPTION_H

class ZELException
{
public:
    explicit ZELException(const char* message) : m_pMessage(message) {}
    ~ZELException() {}

    const char* what() const { return m_pMessage; }

private:
    const char* m_pMessage;
};

#endif // ZELEXCEPTION_H
