// The program's entry, with its arguments as UTF-8 on every system. POSIX
// systems: main hands argv on as it is (the locale's bytes, UTF-8 in
// practice). Windows: wmain converts each wide argument to UTF-8, so that
// any name the user types reaches pak whole whatever the ANSI code page,
// and the C runtime expands no wildcards (patterns reach pak as typed).
// Both then call PakMain (main.cpp).
//
// One header, two implementations: arguments_posix.cpp and
// arguments_windows.cpp.
#pragma once

int PakMain(int argc, char** argv);
