// Without libFuzzer (the g++ builds) a fuzz target replays its committed
// corpus, so every build re-checks the inputs that once mattered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main()
{
    namespace fs = std::filesystem;
    const fs::path corpus = MOTOR485_CORPUS_DIR;
    if (!fs::is_directory(corpus)) {
        std::fprintf(stderr, "no corpus at %s\n", corpus.c_str());
        return 1;
    }
    int inputs = 0;
    for (const auto &entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        ++inputs;
    }
    std::printf("replayed %d inputs from %s\n", inputs, corpus.c_str());
    return inputs > 0 ? 0 : 1; // an empty corpus checks nothing
}
