// Stands in for the device-console tool: writes its arguments and working folder to
// "devconp.record" in its working folder.
#include <unistd.h>

#include <fstream>

int main(int argc, char** argv) {
    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd)) return 1;
    std::ofstream out("devconp.record");
    out << cwd;
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << '\n';
    return 3;
}
