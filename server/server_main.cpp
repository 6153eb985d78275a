#include "server/server_cli.h"

int main(int argc, char **argv)
{
    return corvida::server::runServerCommand(argc, argv);
}
