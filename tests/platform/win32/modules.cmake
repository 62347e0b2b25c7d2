# Modules, processes, the system directory and paths, and the Kernel Streaming user library.
# The test module is one of "the project's shared libraries" that LoadLibraryW opens with dlopen.
add_library(win32_test_module SHARED modules_test_module.cpp)
target_link_libraries(win32_test_module PRIVATE platform_win32)
zolva_strict(win32_test_module)

zolva_test(win32_modules_test modules_test.cpp paths_test.cpp LIBS platform_win32)
target_compile_definitions(win32_modules_test PRIVATE ZOLVA_TEST_MODULE="$<TARGET_FILE:win32_test_module>")
add_dependencies(win32_modules_test win32_test_module)

zolva_test(win32_process_test process_test.cpp LIBS platform_win32)

zolva_test(win32_ksuser_test ksuser_test.cpp LIBS platform_win32 zolvamvk72rtaudio sim sim_devices sim_pnp sim_audio
           platform_portcls)
