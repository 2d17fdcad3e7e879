/*
 * Tries the command line with the current option interface and falls back on the legacy one when
 * no option is found or an error is reported. The messages of the first attempt are held until the
 * second has ended, so both sets of errors can be shown together. The exit status is 0 after the
 * first path, the legacy result after the second, and 1 when that throws.
 */
#include "LegacyCommandLine.h"
#include "ZELCommandLine.h"
#include "ZELTFileReplace.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // An interrupted save leaves no temporary file behind.
    ZELTInstallSaveSignalCleanup();
    CArgumentRegistry registry = RegisterArguments();
    CZELTString messages;
    CZELCommandLineParser parser = ParseCommands(registry, argc, argv, messages);

    if (parser.GetArgsFound().GetSize() != 0 && !RunCommands(parser, messages))
    {
        // Written by length and not as a format string, so a '%' in a file name is printed
        // unchanged.
        fwrite(messages.c_str(), 1, messages.length(), stderr);
        return 0;
    }

    // The current interface reported an error: run the legacy one on the
    // same command line; its errors bring the current ones with them.
    try
    {
        int result = Mipforge(argc, argv);
        fputs("Deprecation Warning: Used old Mipforge interface. This is now deprecated and may be turned off in a "
              "future release. Please see Mipforge manual for help",
              stderr);
        return result;
    }
    catch (const ZELException& e)
    {
        // The string is empty after a silent run; the failure then shows in the exit status alone.
        if (!messages.empty())
        {
            fputs("Errors occurred.\n Whilst trying new version of Mipforge, found these errors: \n", stderr);
            fwrite(messages.c_str(), 1, messages.length(), stderr);
            fputs("\nAttempted to use the legacy interface, but found errors here too: \n", stderr);
            fputs(e.what(), stderr);
        }
        return 1;
    }
    catch (...)
    {
        if (!messages.empty())
        {
            fputs("Errors occurred. \nWhilst trying new version of Mipforge, found these errors: \n", stderr);
            fwrite(messages.c_str(), 1, messages.length(), stderr);
            fputs("Attempted to use the legacy interface, but found an unknown error here too.", stderr);
        }
        return 1;
    }
}
