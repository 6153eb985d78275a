#include "server/server_cli.h"
#include "src/common/process_threads.h"
#include "src/platform/process_heap.h"

int main(int argc, char **argv)
{
    corvida::keepFreedHeapMemory();
    const int code = corvida::server::runServerCommand(argc, argv);
    // No worker may still be in its exit destructors when the exit
    // handlers free what they use.
    corvida::finishProcessThreads();
    return code;
}
