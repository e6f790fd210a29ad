// Helper commands run inside the device shell: the binary is symlinked as
// ROOT/system/bin/pm, ROOT/system/bin/cmd and ROOT/system/bin/getprop.
#pragma once

namespace emu {

int pm_main(int argc, char** argv);
int cmd_main(int argc, char** argv);
int getprop_main(int argc, char** argv);

}  // namespace emu
