#include "server/server_cli.h"
#include "src/platform/process_heap.h"

int main(int argc, char **argv)
{
    corvida::keepFreedHeapMemory();
    return corvida::server::runServerCommand(argc, argv);
}
