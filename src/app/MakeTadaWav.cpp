// Build-time tool: writes "Tada.wav", the program's sound for an order
// received, a short rising two-note chime of our own making (16-bit mono PCM,
// 22050 Hz), to the path given as its argument.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 22050;

void Put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(value & 0xFF);
    out.push_back((value >> 8) & 0xFF);
}

void Put32(std::vector<unsigned char>& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// A note with a soft attack and an exponential fade.
void Note(std::vector<std::int16_t>& samples, double frequency, double seconds) {
    const int count = static_cast<int>(seconds * kRate);
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double envelope = std::min(1.0, t * 200.0) * std::exp(-4.0 * t);
        const double wave =
            std::sin(2 * M_PI * frequency * t) + 0.3 * std::sin(4 * M_PI * frequency * t);
        samples.push_back(static_cast<std::int16_t>(9000.0 * envelope * wave));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tada_wav OUTPUT\n");
        return 2;
    }
    std::vector<std::int16_t> samples;
    Note(samples, 784.0, 0.18);   // G5
    Note(samples, 1046.5, 0.55);  // C6
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<unsigned char> wav = {'R', 'I', 'F', 'F'};
    Put32(wav, 36 + dataBytes);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(wav, 16);
    Put16(wav, 1);  // PCM
    Put16(wav, 1);  // mono
    Put32(wav, kRate);
    Put32(wav, kRate * 2);
    Put16(wav, 2);
    Put16(wav, 16);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    Put32(wav, dataBytes);
    for (const std::int16_t sample : samples) {
        Put16(wav, static_cast<std::uint16_t>(sample));
    }
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr || std::fwrite(wav.data(), 1, wav.size(), file) != wav.size() ||
        std::fclose(file) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
