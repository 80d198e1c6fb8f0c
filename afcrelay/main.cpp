/*
 * Hands the native arguments, program name included, to relayMain.
 */
#include "relay.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    std::vector<quorvix::afc::NativeString> args(argv, argv + argc);
    return quorvix::afc::relayMain(args);
}
