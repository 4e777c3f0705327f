// Helpers of the PDF tests: environment overrides, scratch folders and what
// poppler's tools say about a printed file.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ai/test_support.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/pdf/pdf_store.hpp"

namespace orvo::library {

using ai::testing::ScopedEnv;

// Makes an empty directory named from tag, process id and test name, so tests running in parallel
// processes do not share one. Call it only while a test is running: current_test_info() is null
// otherwise.
inline std::filesystem::path make_test_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("orvo-" + tag + "-" + std::to_string(::getpid()) + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The record under `key` in the PDF namespace of the embedder at `url`.
inline std::optional<std::string> pdf_record(const std::string& url, const std::string& key) {
  auto c = embedder_sdk::EmbedderClient::connect({url, std::string(kPdfNamespace), 30000});
  return c.value().kvs_get(key).value();
}

struct PdfFacts {
  int pages = 0;
  bool a4 = false;
  std::string info;
  std::string text;
  std::string images;  // pdfimages -list
};

// A tool that cannot be run leaves its fields at their defaults, so a missing pdfinfo shows as 0
// pages and not A4.
inline PdfFacts pdf_facts(const std::filesystem::path& pdf) {
  PdfFacts f;
  auto info = core::run_process({"pdfinfo", pdf.string()}, core::testing::hermetic());
  if (info.ok()) f.info = info->out;
  const auto pages = f.info.find("Pages:");
  // Skips the 6 characters of "Pages:"; stoi passes over the blanks that follow and stops after
  // the digits.
  if (pages != std::string::npos) f.pages = std::stoi(f.info.substr(pages + 6));
  f.a4 = f.info.find(" pts (A4)") != std::string::npos;
  auto text = core::run_process({"pdftotext", "-layout", pdf.string(), "-"}, core::testing::hermetic());
  if (text.ok()) f.text = text->out;
  auto images = core::run_process({"pdfimages", "-list", pdf.string()}, core::testing::hermetic());
  if (images.ok()) f.images = images->out;
  return f;
}

// Gone, or a zombie waiting for whoever adopted it.
inline bool process_ended(int pid) {
  // Up to 300 tries with a 10 ms pause, about 3 seconds in all.
  for (int i = 0; i < 300; ++i) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain ")", so the last one is taken.
    // The state letter is two characters on: in "42 (a) b) Z" it is Z.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace orvo::library
