// cv5token: the administrator's tool on the virtual token's state directory.
#include <string>
#include <vector>

#include "vtoken/tool/commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return cv5::vtoken::tool::run(args);
}
