#pragma once
// File contents for download tests: bytes that differ at every position (so a
// shifted or doubled piece shows), their SHA-256, and whole-file reads and
// writes.

#include <cstddef>
#include <filesystem>
#include <string>

namespace vorlen::testing {

// `n` bytes of a sequence seeded by `seed`.
[[nodiscard]] std::string pattern(std::size_t n, unsigned seed = 1);

// The SHA-256 of `bytes` in lowercase hex.
[[nodiscard]] std::string sha256_hex(const std::string& bytes);

// The whole file; empty when it cannot be read.
[[nodiscard]] std::string read_all(const std::filesystem::path& path);

// Replaces the file with `bytes`, creating its folders.
void write_all(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vorlen::testing
