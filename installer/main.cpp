// setup: the installer's entry point.  The run itself is SetupMain.
#include "setup.h"

int main(int argc, char** argv) {
    SetupMain(argc, argv);
}
