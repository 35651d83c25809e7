/* Loads an extension module with the Windows loader and looks up its init
 * function without calling it (that needs the interpreter):
 *
 *     load_module.exe C:\path\mspcfit.cp36-win_amd64.pyd PyInit_mspcfit
 *
 * Run under Wine by scripts/test_windows.sh with a stand-in pythonXY.dll
 * beside the module: the load finds every DLL the module needs and runs its
 * start-up code (the C++ runtime's static constructors, winpthreads). Wine
 * binds a function name that a DLL lacks to a stub instead of refusing the
 * load, so the names themselves are checked apart (check_windows.py wheels).
 * Exit status 0 when both steps succeed. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: load_module MODULE.pyd INIT_FUNCTION\n");
        return 2;
    }
    /* The altered search order (the module's folder first, where its
     * pythonXY.dll is) takes a path with backslashes only. */
    for (char* c = argv[1]; *c != '\0'; ++c) {
        if (*c == '/') *c = '\\';
    }
    HMODULE module = LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == NULL) {
        fprintf(stderr, "load_module: %s does not load (error %lu)\n", argv[1],
                (unsigned long)GetLastError());
        return 1;
    }
    if (GetProcAddress(module, argv[2]) == NULL) {
        fprintf(stderr, "load_module: %s has no %s\n", argv[1], argv[2]);
        return 1;
    }
    if (!FreeLibrary(module)) {
        fprintf(stderr, "load_module: %s does not unload\n", argv[1]);
        return 1;
    }
    printf("load_module: %s loads, %s found\n", argv[1], argv[2]);
    return 0;
}
