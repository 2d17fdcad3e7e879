#include "ZELCommandLine.h"

#include <cstdio>

int main(int argc, char** argv)
{
    CArgumentRegistry registry = RegisterArguments();
    CZELTString messages;
    CZELCommandLineParser parser = ParseCommands(registry, argc, argv, messages);

    bool error = parser.GetArgsFound().GetSize() == 0 || RunCommands(parser, messages);
    fwrite(messages.c_str(), 1, messages.length(), stderr);
    return error ? 1 : 0;
}
