/*
 * Tests zipcrypto_encrypt, the traditional ZIP encryption, against a decryptor written here and
 * against libzip. The output is a 12-byte header followed by one byte per input byte, and the
 * header's last byte decrypts to the high byte of the CRC that was passed in. The last test builds
 * a whole one-entry archive with the record writers around deflated, encrypted data and checks
 * that libzip decrypts it with the right password and rejects a wrong one.
 */
#include "files/zipcrypto.hpp"

#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "files/file_io.hpp"
#include "files/zip_records.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

namespace tolm::files {
namespace {

using test::TempDir;

// The reference decryption of APPNOTE, written apart from the encryptor.
std::string zipcrypto_decrypt(const std::string& data, const std::string& password) {
  // The three keys start from fixed constants and are first mixed with every password byte.
  std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
  // A bitwise CRC-32 step over one byte with the reflected polynomial 0xedb88320, taking bits
  // lowest first.
  auto crc = [](std::uint32_t c, unsigned char b) {
    for (int i = 0; i < 8; ++i) {
      unsigned bit = (c ^ b) & 1;
      c >>= 1;
      b >>= 1;
      if (bit) c ^= 0xedb88320u;
    }
    return c;
  };
  auto update = [&](unsigned char b) {
    k0 = crc(k0, b);
    // k1 adds k0's low byte and takes a multiply-and-add step that wraps modulo 2^32; k2 then
    // absorbs k1's top byte.
    k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
    k2 = crc(k2, static_cast<unsigned char>(k1 >> 24));
  };
  for (char c : password) update(static_cast<unsigned char>(c));
  std::string out;
  for (char c : data) {
    // The keystream byte comes from k2's low 16 bits with bit 1 forced on; only bits 8 to 15 of
    // t*(t^1) are kept.
    std::uint32_t t = (k2 | 2) & 0xffff;
    unsigned char plain =
        static_cast<unsigned char>(c) ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    // The keys advance on the decrypted byte, so a wrong password garbles every byte from the
    // first one on.
    update(plain);
    out.push_back(static_cast<char>(plain));
  }
  return out;
}

TEST(ZipCrypto, EmptyDataGivesTwelveBytesWhoseLastDecryptsToTheCrcHighByte) {
  const std::string password = "5ef99d7b8a2403bfb40ebe9a0cd7ccdd7cb640fbfde6b3ef";
  std::string out = zipcrypto_encrypt("", password, 0xa1b2c3d4);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(static_cast<unsigned char>(zipcrypto_decrypt(out, password)[11]), 0xa1);
}

TEST(ZipCrypto, SameInputSameBytesAndDataDecryptsBack) {
  const std::string data("compressed bytes \x00\xff of some entry", 33);
  std::string first = zipcrypto_encrypt(data, "secret", 0x12345678);
  std::string second = zipcrypto_encrypt(data, "secret", 0x12345678);
  EXPECT_EQ(first, second);
  // 33 data bytes, including an embedded NUL (hence the explicit length), plus the 12-byte header.
  ASSERT_EQ(first.size(), data.size() + 12);
  std::string plain = zipcrypto_decrypt(first, "secret");
  EXPECT_EQ(plain.substr(12), data);
  EXPECT_EQ(static_cast<unsigned char>(plain[11]), 0x12);
  EXPECT_NE(zipcrypto_encrypt(data, "other", 0x12345678), first);
}

// One encrypted deflated entry built with our writers, read by libzip.
TEST(ZipCrypto, LibzipDecryptsAnEntryWrittenWithOurRecords) {
  TempDir dir;
  const std::string password = "a2fcc12c398ce80ebd79a5f5bbf4f066bec264ff6445aa3";
  const std::string content(5000, 'q');
  std::uint32_t crc = test::crc32_of(content);
  uLongf bound = compressBound(static_cast<uLong>(content.size()));
  std::string compressed(bound, '\0');
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  // The compressed bytes are encrypted, while the CRC passed in is that of the uncompressed
  // content.
  std::string stored = zipcrypto_encrypt(compressed, password, crc);

  RfsEntry entry;
  entry.version_made_by = 20;
  entry.version_needed = 20;
  // Flag bit 0 marks the entry as encrypted; date 33 with time 0 is midnight on 1980-01-01.
  entry.flags = 1;
  entry.method = 8;
  entry.date = 33;
  entry.crc32 = crc;
  // The compressed size includes the 12-byte encryption header.
  entry.compressed_size = static_cast<std::uint32_t>(stored.size());
  entry.uncompressed_size = static_cast<std::uint32_t>(content.size());
  entry.name = "secret.txt";

  auto path = dir / "one.zip";
  auto file = create_for_writing(path);
  ASSERT_TRUE(file);
  {
    BufferedWriter writer(file->get());
    ASSERT_TRUE(write_local_file_header(writer, entry));
    ASSERT_TRUE(writer.write(stored));
    // The local header has no extra field here, so the directory starts after 30 bytes, the name
    // and the stored data.
    std::uint32_t directory_offset =
        static_cast<std::uint32_t>(30 + entry.name.size() + stored.size());
    ASSERT_TRUE(write_central_directory_header(writer, entry));
    std::string end;
    // The end record holds two zero disk numbers packed as one 32-bit zero, one entry on this disk
    // and in total, a directory size of 46 bytes plus the name, its offset, and an empty comment.
    push_u32_le(end, kEndRecordSignature);
    push_u32_le(end, 0);
    push_u16_le(end, 1);
    push_u16_le(end, 1);
    push_u32_le(end, static_cast<std::uint32_t>(46 + entry.name.size()));
    push_u32_le(end, directory_offset);
    push_u16_le(end, 0);
    ASSERT_TRUE(writer.write(end));
    ASSERT_TRUE(writer.flush());
  }
  file->reset();

  // read_zip checks local and central headers against each other by default, so the two
  // hand-written headers must agree.
  auto archive = test::read_zip(path, password);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->entries.size(), 1u);
  EXPECT_TRUE(archive->entries[0].encrypted);
  EXPECT_EQ(archive->entries[0].data, content);

  // A wrong password is caught by the check byte or the CRC.
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  // The wrong password may fail at open or only while reading, so the loop drains the entry and a
  // negative read counts as rejection.
  zip_file_t* wrong = zip_fopen_index_encrypted(za, 0, 0, "wrong");
  bool rejected = wrong == nullptr;
  if (wrong != nullptr) {
    char buffer[8192];
    zip_int64_t n;
    while ((n = zip_fread(wrong, buffer, sizeof buffer)) > 0) {
    }
    rejected = n < 0;
    zip_fclose(wrong);
  }
  zip_discard(za);
  EXPECT_TRUE(rejected);
}

}  // namespace
}  // namespace tolm::files
