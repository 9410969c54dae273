// Reads a package and writes it again through a bounded part queue, the reader and the writer
// on threads of their own as in a job; for memory measurements from a parent process.
//   package_memory_probe INPUT OUTPUT CACHE-BYTES
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: package_memory_probe INPUT OUTPUT CACHE-BYTES\n");
        return 2;
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    ComPtr<IPrintWriteStream> out;
    if (FAILED(pipeline::NewFileWriteStream(fd, &out))) return 1;
    pipeline::PartQueueEnds queue = pipeline::NewPartQueue(8);
    HRESULT readHr = E_FAIL, writeHr = E_FAIL;
    std::string readError, writeError;
    std::thread reader([&] {
        PackageReadOptions ro;
        ro.resourceCacheBytes = std::strtoull(argv[3], nullptr, 10);
        readHr = ReadXpsPackage(argv[1], queue.consumer, ro, &readError);
        queue.consumer->CloseSender();
        if (FAILED(readHr)) pipeline::Cancel(*queue.queue);
    });
    PackageWriteOptions wo;
    writeHr = WriteXpsPackage(queue.provider, out, wo, &writeError);
    if (FAILED(writeHr)) pipeline::Cancel(*queue.queue);
    reader.join();
    out->Close();
    close(fd);
    if (FAILED(readHr) || FAILED(writeHr)) {
        std::fprintf(stderr, "package_memory_probe: %s%s\n", readError.c_str(), writeError.c_str());
        return 1;
    }
    return 0;
}
