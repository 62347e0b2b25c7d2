# Handles, events, waits, threads, time and debugger output; device I/O on scripted devices.
zolva_test(win32_core_test synch_test.cpp threads_test.cpp device_io_test.cpp wide_text_test.cpp LIBS platform_win32)
