// The spine's command-driven client linked with the library's objects: a second kind of client
// executable on the same device (commands: spine_client_commands.h).
#include "spine_client_commands.h"

int main(int argc, char** argv) { return spine_client::run(argc, argv); }
