// The floor of a query on the SCIP face: read one index file and decode it into an arena, nothing
// else. The scip_refs benchmark compares whole-process time and memory against this program.

#include <cstdio>
#include <fstream>
#include <string>

#include <google/protobuf/arena.h>

#include "proto/scip.pb.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: scip_arena_parse <index.scip>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    google::protobuf::Arena arena;
    auto* index = google::protobuf::Arena::CreateMessage<scip::Index>(&arena);
    if (!index->ParseFromString(bytes)) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    std::printf("%d documents\n", index->documents_size());
    return 0;
}
