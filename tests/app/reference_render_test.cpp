// Reference hashes: the SHA-256 of the 16-bit render of the demo song and of
// a small song for each layer kind, effect and sample source, as `kilosynth
// render` writes them. A change to any of them changes what songs sound
// like, and needs a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/sha256.h"
#include "wav_reader.h"

namespace ks {
namespace {

TEST(Sha256Test, MatchesTheStandardsExamples) {
  EXPECT_EQ(test::Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(test::Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(test::Sha256Hex(twoBlocks.data(), twoBlocks.size()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The hash of the 16-bit samples of a render, little-endian as in the file.
std::string RenderHash(std::vector<std::string> args) {
  const std::string wav = test::MakeTempDir() + "/out.wav";
  args.insert(args.begin(), "render");
  args.insert(args.end(), {"-o", wav});
  const test::ProgramResult r = test::RunProgram(KS_BINARY, args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const test::WavData data = test::ReadWav(wav);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * data.shorts.size());
  for (const short s : data.shorts) {
    bytes.push_back(static_cast<std::uint8_t>(s));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return test::Sha256Hex(bytes.data(), bytes.size());
}

TEST(ReferenceRenderTest, TheDemoSongRendersToItsReferenceHash) {
  EXPECT_EQ(RenderHash({}), "7ae81986a687a2e1695db4b9caf02d7571c735973a76efc45bff0853f42cfd97");
}

TEST(ReferenceRenderTest, EachLayerKindEffectAndSampleSourceRendersToItsReferenceHash) {
  struct Case {
    const char* song;  // in tests/data/reference, with its song text beside it
    const char* sha256;
  };
  const Case cases[] = {
      {"layer_triangle", "40d6e89b2c16e5a946e13cbdec6202ea020894ef6c8452df979350475a429d1f"},
      {"layer_square", "106fa4d500ec87641a0ae41126a28a2ab462f7ea7e33d086ff99097d59d3b804"},
      {"layer_saw", "16179019d2a81b59359464832f8c2b3eb1f8830c1d668530af4639b1f0c86c2f"},
      {"layer_noise", "d45fb7f5b5be4cf4db0dfab8038c627ee197bc9646e6efb2cd7ccf2e7e4082bd"},
      {"layer_pulse", "e93d944e73a056755af476b1c5d5b894639475c2d866a943d2a59346026c2e53"},
      {"layer_ramp", "81a35cb56978389218579f59578406732e0142889fd9c0e191433d893df9dd98"},
      {"layer_pluck", "5943df6eaac66f891b08a8adf1f337ed68369abf6990c7f7b77b8108d28fbe01"},
      {"source_compressed", "b0dd08851d4994af71dbd7c19cfe12cd302237d28b11228e208fbe4e517d79b4"},
      {"source_bank", "91d6a56049070268e33ce34eec61135a26c7bb9ba213b68c7884228fc456da0a"},
      {"source_speech", "72a9a69a2387c221557f272e47916a4c4f8bd19af76807d3475746c6a8e23162"},
      {"effect_filter", "be3c278870d5c38be209ef31fc6aad41f09a2c8e0f7d85e60b8a06e818f33897"},
      {"effect_chorus", "59e97e48dae24aefa3702c117cec08857872209c36e3b4bf770a6363c46c03df"},
      {"effect_echo", "23f5e7a48ce317fc58e9e7d92d0ae623c9d7a18adaa277f4b9a12abe1b62e9ff"},
      {"effect_distortion", "a1c6251540795bb8c805a952193b34355ec9ea56d5f4b7db867f29db00b71fc7"},
      {"effect_vocoder", "ba5e7eebb5835f447471bf6a25276611d3471cf011430ac5a01afe000120d7ce"},
      {"effect_reverb", "f4d3a66e16ba14858b5dcf7fca6125d7006693326ac0274541bd7aed3a5acf91"},
  };
  for (const Case& c : cases) {
    const std::string song = std::string(KS_REFERENCE_DIR) + "/" + c.song + ".bin";
    EXPECT_EQ(RenderHash({song, "--seconds", "2.5"}), c.sha256) << c.song;
  }
}

}  // namespace
}  // namespace ks
