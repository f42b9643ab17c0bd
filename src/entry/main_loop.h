// Start-up of process 1 and its endless main loop.
#pragma once

[[noreturn]] void run_supervisor();
