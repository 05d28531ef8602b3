// The spine's command-driven client as an outside program: it loads libwce_orvi.so, so the
// library lies at another address than in the test process (commands: spine_client_commands.h).
#include "spine_client_commands.h"

int main(int argc, char** argv) { return spine_client::run(argc, argv); }
