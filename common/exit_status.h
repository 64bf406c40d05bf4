// How both programs end, as whoever started them sees it.
#pragma once

// Not 0: a script or a supervisor must see that the program never ran.
constexpr int kExitStartupFailed = 2;
// 1, not 0, after a normal end: the programs have always ended so, and
// whatever starts them may rely on that.
constexpr int kExitAfterShutdown = 1;
