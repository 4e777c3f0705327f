// Search quality of orvo_embedder_lite's text search on real documentation:
// for the questions of bench/search_quality/*_questions.tsv, the share whose
// page is among the first three distinct pages of the hits, for the
// service without the model (its 384-dimensional lexical vectors), the
// sentence encoder only, the lexical score it is fused with (BM25) only, the
// fusions of the two, and grep (pages ranked by how many of the question's
// content words they hold).
//
// Documents, in two forms: (0) every page split at its headings into
// sections, and sections into passages of at most 60 words, each indexed as
// one document of the store (the store's own text search, as the service
// runs it) under the page's title, description (npm's front matter) and
// section heading; (1) what an import through the whole stack indexes: the
// question-answer pairs orvo_llm_lite makes of each page, stored as the
// book index stores them, the first 20 hits asked as /api/search does.
// Besides the plain and paraphrased questions of *_questions.tsv,
// run_sh_top3 scores the questions that bench/search_quality/run.sh asks
// through the whole stack, so a figure of that run can be taken apart here.
// ORVO_QUALITY_MISSES=1 prints every question that misses, with its first
// hit. The documentation comes from bench/search_quality/fetch_docs.sh; ORVO_SEARCH_QUALITY_DIR
// names its folder (default build/default/search-quality).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <benchmark/benchmark.h>

#include "core/env/env.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/text/front_matter.hpp"
#include "library/ai/qa_extract.hpp"
#include "library/vectorsdk/vector_store.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/sentence_encoder.hpp"
#include "peers/embedder/text_embedder.hpp"
#include "peers/embedder/vector_store.hpp"
#include "peers/llm/llm_lite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

struct Question {
  bool paraphrase = false;
  bool import_set = false;  // from the whole-stack run's file (run.sh), pages by file name
  std::vector<std::string> pages;
  std::string text;
};

struct Page {
  std::string name;  // path below the set's folder, without ".md"
  std::string title;
  std::string description;  // the front matter's, when it has one
  std::vector<std::string> headings;
  std::string text;
  std::string file_text;  // the whole file, as an import reads it
  std::vector<std::string> passages;
};

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "a", "an", "the", "and", "or", "of", "to", "in", "on", "at", "by", "for", "with", "from", "into", "over",
      "how", "what", "which", "where", "when", "why", "who", "do", "does", "did", "can", "could", "should",
      "would", "may", "i", "my", "me", "you", "your", "it", "its", "is", "are", "was", "be", "been", "am",
      "so", "that", "this", "these", "those", "there", "their", "them", "they", "as", "if", "then", "than",
      "not", "no", "without", "while", "after", "before", "up", "out", "about", "one", "all", "every", "each",
      "some", "any", "also", "get", "make", "use", "used", "using", "much", "many", "few", "more", "most",
      "other", "another", "same", "own", "just", "only", "time", "way", "new", "let", "s", "t", "by", "else"};
  return words;
}

// Lower-cased words of letters and digits; a trailing "s" is dropped so that
// plurals count as their word.
std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    if (w.size() > 3 && w.back() == 's') w.pop_back();
    if (!w.empty() && !stop_words().count(w)) out.push_back(w);
    w.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::vector<std::string> split_words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

Page read_page(const fs::path& file, const std::string& name) {
  Page p;
  p.name = name;
  const std::string text = core::read_file(file).value_or(std::string{});
  p.file_text = text;
  const core::FrontMatter front = core::split_front_matter(text);
  p.title = core::front_matter_value(front.block, "title").value_or("");
  p.description = core::front_matter_value(front.block, "description").value_or("");
  std::string heading, section;
  auto close_section = [&] {
    const auto words = split_words(section);
    constexpr std::size_t size = 60;
    for (std::size_t at = 0; at < words.size(); at += size) {
      std::string passage = p.title + (p.description.empty() ? "" : ": " + p.description) + " - " + heading + ":";
      for (std::size_t i = at; i < std::min(words.size(), at + size); ++i) passage += " " + words[i];
      p.passages.push_back(std::move(passage));
    }
    section.clear();
  };
  std::istringstream in{std::string(front.body)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') {
      close_section();
      heading = line.substr(line.find_first_not_of('#'));
      heading.erase(0, heading.find_first_not_of(' '));
      if (p.title.empty()) p.title = heading;
      p.headings.push_back(heading);
      continue;
    }
    section += line + "\n";
    p.text += line + "\n";
  }
  close_section();
  if (p.title.empty()) p.title = name;
  return p;
}

struct DocSet {
  std::string name;
  std::vector<Page> pages;
  std::vector<Question> questions;
};

fs::path quality_dir() {
  if (auto d = core::env_get("ORVO_SEARCH_QUALITY_DIR"); d && !d->empty()) return *d;
  return fs::path(ORVO_BIN_DIR).parent_path() / "search-quality";
}

// The rows of a question file beside run.sh: three tab-separated fields
// (the last runs to the end of the line); blank lines and # comments skipped.
std::vector<std::array<std::string, 3>> question_rows(const std::string& file) {
  std::vector<std::array<std::string, 3>> rows;
  std::ifstream in(fs::path(ORVO_SOURCE_DIR) / "bench/search_quality" / file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::array<std::string, 3> row;
    std::getline(f, row[0], '\t');
    std::getline(f, row[1], '\t');
    std::getline(f, row[2]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> split_bars(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, '|');) out.push_back(part);
  return out;
}

DocSet load_set(const std::string& name) {
  DocSet set;
  set.name = name;
  const fs::path root = quality_dir() / name;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::string rel = fs::relative(e.path(), root).replace_extension().string();
    set.pages.push_back(read_page(e.path(), rel));
  }
  std::sort(set.pages.begin(), set.pages.end(), [](const Page& a, const Page& b) { return a.name < b.name; });
  // kind, expected pages, question
  for (auto& [kind, pages, text] : question_rows(name + "_questions.tsv")) {
    set.questions.push_back({kind == "paraphrase", false, split_bars(pages), std::move(text)});
  }
  // The questions that run.sh asks through the whole stack: expected pages
  // by file name, two grep words, the question.
  for (auto& [stems, words, text] : question_rows(name == "npm" ? "npm-11.19.1.tsv" : "nodejs-doc-18.20.4.tsv")) {
    Question q{false, true, {}, std::move(text)};
    for (const auto& stem : split_bars(stems)) {
      for (const auto& p : set.pages) {
        if (fs::path(p.name).filename() == stem) q.pages.push_back(p.name);
      }
    }
    set.questions.push_back(std::move(q));
  }
  return set;
}

// The paraphrased questions must share no content word with the title and
// headings of any of their pages; a file that breaks this is refused.
std::string check_paraphrases(const DocSet& set) {
  std::map<std::string, const Page*> by_name;
  for (const auto& p : set.pages) by_name[p.name] = &p;
  for (const auto& q : set.questions) {
    if (q.pages.empty()) return set.name + ": no page for \"" + q.text + "\"";
    for (const auto& name : q.pages) {
      auto it = by_name.find(name);
      if (it == by_name.end()) return set.name + ": no page " + name;
      if (!q.paraphrase) continue;
      std::set<std::string> words;
      for (auto& w : content_words(it->second->title)) words.insert(w);
      for (const auto& h : it->second->headings)
        for (auto& w : content_words(h)) words.insert(w);
      for (const auto& w : content_words(q.text)) {
        if (words.count(w)) return set.name + ": \"" + q.text + "\" shares \"" + w + "\" with " + name;
      }
    }
  }
  return "";
}

bool hit(const std::vector<std::string>& ranked_pages, const Question& q) {
  for (std::size_t i = 0; i < std::min<std::size_t>(3, ranked_pages.size()); ++i) {
    if (std::find(q.pages.begin(), q.pages.end(), ranked_pages[i]) != q.pages.end()) return true;
  }
  return false;
}

// grep: pages by the number of the question's distinct content words they
// hold (whole words, any case), then by how often they hold them.
std::vector<std::string> grep_rank(const DocSet& set, const Question& q) {
  std::set<std::string> want;
  for (auto& w : content_words(q.text)) want.insert(w);
  std::vector<std::tuple<int, int, std::string>> scored;
  for (const auto& p : set.pages) {
    std::map<std::string, int> counts;
    for (auto& w : content_words(p.title + "\n" + p.text)) {
      if (want.count(w)) ++counts[w];
    }
    int total = 0;
    for (auto& [w, c] : counts) total += c;
    scored.emplace_back(static_cast<int>(counts.size()), total, p.name);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) > std::get<1>(b);
  });
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::get<2>(s));
  return out;
}

// Removes the stores' folders when the run ends.
struct TempDirs {
  std::map<std::string, fs::path> dirs;
  ~TempDirs() {
    std::error_code ec;
    for (auto& [name, dir] : dirs) fs::remove_all(dir, ec);
  }
};

// What the store holds for each page: the harness's passages, or the
// question-answer pairs that an import gets from orvo_llm_lite (the prompts
// of every category, as the page processing sends them, each pair stored as
// the index stores it).
enum class Documents { Passages = 0, Pairs = 1 };

std::vector<std::string> page_documents(const Page& p, Documents form) {
  if (form == Documents::Passages) return p.passages;
  std::vector<std::string> out;
  std::vector<std::string> pieces{p.file_text};
  if (p.file_text.size() > library::kMaxQaTextBytes) pieces = library::qa_text_pieces(p.file_text, library::kMaxQaTextBytes);
  for (const auto& piece : pieces) {
    for (const auto category : library::kAllCategories) {
      const std::string prompt = library::qa_user_prompt(piece, category, 10);
      for (const auto& pair : peers::qa_pairs_from_document(peers::qa_prompt_document(prompt),
                                                            peers::qa_prompt_category(prompt), 10)) {
        out.push_back(library::qa_document_text(pair.question, pair.answer));
      }
    }
  }
  return out;
}

// One store per documentation set, form and model, embedded once.
const fs::path& store_dir(const DocSet& set, Documents form, const peers::TextEmbedder& model) {
  static TempDirs temp;
  auto& dirs = temp.dirs;
  const std::string key = set.name + "/" + std::to_string(static_cast<int>(form)) + "/" + model.model_id;
  auto it = dirs.find(key);
  if (it != dirs.end()) return it->second;
  std::string tmpl = (fs::temp_directory_path() / "orvo_quality_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  auto store = peers::EmbedderStore::open(tmpl, model);
  if (!store.ok()) std::abort();
  std::vector<peers::NewDocument> docs;
  std::vector<std::string_view> texts;
  for (const auto& p : set.pages) {
    auto page_docs = page_documents(p, form);
    for (std::size_t i = 0; i < page_docs.size(); ++i) {
      docs.push_back({p.name + "#" + std::to_string(i), std::move(page_docs[i]), {{"page", p.name}}, {}});
    }
  }
  for (const auto& d : docs) texts.push_back(d.text);
  auto vectors = model.embed_many(texts);
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].vector = std::move(vectors[i]);
  if (!store.value()->add_documents("docs", std::move(docs)).ok()) std::abort();
  return dirs.emplace(key, fs::path(tmpl)).first->second;
}

const DocSet& doc_set(const std::string& name) {
  static std::map<std::string, DocSet> sets;
  auto it = sets.find(name);
  if (it == sets.end()) it = sets.emplace(name, load_set(name)).first;
  return it->second;
}

// Arguments: set (0 npm, 1 node); method: 0 grep, 1 the fused lexical score
// (BM25) only, 2 encoder only, 3 weighted sum (lexical weight
// range(2)/100), 4 rank fusion (offset range(2)); 5 weighted sum of z-scores
// (lexical weight range(2)/100), the service's default at 50; 6 the service
// without the model (lexical vectors only); documents (0 passages, 1 the
// stand-in's pairs).
void BM_SearchQuality(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  const DocSet& set = doc_set(state.range(0) == 0 ? "npm" : "node");
  if (set.pages.empty()) return state.SkipWithError("no pages: run bench/search_quality/fetch_docs.sh");
  if (auto bad = check_paraphrases(set); !bad.empty()) return state.SkipWithError(bad.c_str());
  const int method = static_cast<int>(state.range(1));
  peers::TextEmbedder model = method == 6 ? peers::lexical_text_embedder()
                                          : peers::sentence_text_embedder(std::shared_ptr<const peers::SentenceEncoder>(
                                                encoder.value().get(), [](const peers::SentenceEncoder*) {}));
  const auto form = static_cast<Documents>(state.range(3));
  const fs::path& dir = store_dir(set, form, model);
  if (method == 1) model.fusion = {peers::Fusion::Kind::Weighted, 1.0f, 0};
  if (method == 2) model.fusion = {peers::Fusion::Kind::Weighted, 0.0f, 0};
  if (method == 3) model.fusion = {peers::Fusion::Kind::Weighted, static_cast<float>(state.range(2)) / 100.0f, 0};
  if (method == 4) model.fusion = {peers::Fusion::Kind::Ranks, 0, static_cast<float>(state.range(2))};
  if (method == 5) model.fusion = {peers::Fusion::Kind::ZScores, static_cast<float>(state.range(2)) / 100.0f, 0};
  auto store = peers::EmbedderStore::open(dir, model);
  if (!store.ok()) return state.SkipWithError(store.error().to_string().c_str());
  int plain = 0, plain_hits = 0, para = 0, para_hits = 0, imported = 0, imported_hits = 0;
  for (auto _ : state) {
    plain = plain_hits = para = para_hits = imported = imported_hits = 0;
    for (const auto& q : set.questions) {
      std::vector<std::string> pages;
      if (method == 0) {
        pages = grep_rank(set, q);
      } else {
        // The stack's searches ask for 20 hits (run.sh's limit).
        auto hits = store.value()->search_text("docs", q.text, form == Documents::Pairs ? 20 : 40, {});
        if (!hits.ok()) return state.SkipWithError(hits.error().to_string().c_str());
        for (const auto& h : hits.value()) {
          const std::string page = h.metadata["page"].get<std::string>();
          if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
        }
      }
      const bool ok = hit(pages, q);
      if (!ok && core::env_get("ORVO_QUALITY_MISSES")) {
        std::string top;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, pages.size()); ++i) top += " " + pages[i];
        std::cerr << "miss [" << method << "] " << q.text << " -> want " << q.pages[0] << ", got" << top << "\n";
        if (method != 0) {
          auto first = store.value()->search_text("docs", q.text, 1, {});
          if (first.ok() && !first->empty()) std::cerr << "   first: " << (*first)[0].text.substr(0, 300) << "\n";
        }
      }
      (q.import_set ? imported : q.paraphrase ? para : plain) += 1;
      (q.import_set ? imported_hits : q.paraphrase ? para_hits : plain_hits) += ok;
    }
  }
  state.counters["plain_top3"] = plain ? static_cast<double>(plain_hits) / plain : 0;
  state.counters["paraphrase_top3"] = para ? static_cast<double>(para_hits) / para : 0;
  state.counters["run_sh_top3"] = imported ? static_cast<double>(imported_hits) / imported : 0;
  state.counters["questions"] = plain + para + imported;
}

void methods(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1}) {
    b->Args({set, 0, 0, 0});
    for (int form : {0, 1}) {
      b->Args({set, 6, 0, form});
      b->Args({set, 1, 0, form});
      b->Args({set, 2, 0, form});
      for (int w : {10, 20, 30, 40, 50}) b->Args({set, 3, w, form});
      b->Args({set, 4, 60, form});
      b->Args({set, 4, 10, form});
      for (int w : {40, 50, 60, 70}) b->Args({set, 5, w, form});
    }
  }
}
BENCHMARK(BM_SearchQuality)->Apply(methods)->Iterations(1)->Unit(benchmark::kMillisecond);

// The store's ranking with its vectors quantised in memory (as the service
// keeps them) against float32, from the same database in one run: the share
// of questions whose first ten hits are the same documents in the same
// order, the share of float32's first ten that int8 also lists there, and
// the top-3 page rates of both. Argument: set (0 npm, 1 node).
void BM_QuantisedAgainstFloat(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  const DocSet& set = doc_set(state.range(0) == 0 ? "npm" : "node");
  if (set.pages.empty()) return state.SkipWithError("no pages: run bench/search_quality/fetch_docs.sh");
  peers::TextEmbedder model = peers::sentence_text_embedder(std::shared_ptr<const peers::SentenceEncoder>(
      encoder.value().get(), [](const peers::SentenceEncoder*) {}));
  const fs::path& dir = store_dir(set, Documents::Passages, model);
  std::unique_ptr<peers::EmbedderStore> stores[2];
  for (const bool quantised : {false, true}) {
    model.quantise_vectors = quantised;
    auto store = peers::EmbedderStore::open(dir, model);
    if (!store.ok()) return state.SkipWithError(store.error().to_string().c_str());
    stores[quantised] = std::move(store).value();
  }
  int same_ten = 0, questions = 0, shared_ids = 0, listed_ids = 0;
  int top3[2][2] = {};  // [quantised][paraphrase]
  int counts[2] = {};   // [paraphrase]
  for (auto _ : state) {
    for (const auto& q : set.questions) {
      std::vector<std::string> ids[2];
      for (const int quantised : {0, 1}) {
        auto hits = stores[quantised]->search_text("docs", q.text, 40, {});
        if (!hits.ok()) return state.SkipWithError(hits.error().to_string().c_str());
        std::vector<std::string> pages;
        for (const auto& h : hits.value()) {
          if (ids[quantised].size() < 10) ids[quantised].push_back(h.id);
          const std::string page = h.metadata["page"].get<std::string>();
          if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
        }
        top3[quantised][q.paraphrase] += hit(pages, q);
      }
      same_ten += ids[0] == ids[1];
      for (const auto& id : ids[1]) shared_ids += std::find(ids[0].begin(), ids[0].end(), id) != ids[0].end();
      listed_ids += static_cast<int>(ids[0].size());
      ++questions;
      ++counts[q.paraphrase];
    }
  }
  auto rate = [](int hits, int of) { return of > 0 ? static_cast<double>(hits) / of : 0.0; };
  state.counters["same_first_10"] = rate(same_ten, questions);
  // Of float32's first ten, the share also among int8's first ten.
  state.counters["shared_of_first_10"] = rate(shared_ids, listed_ids);
  state.counters["float_plain_top3"] = rate(top3[0][0], counts[0]);
  state.counters["int8_plain_top3"] = rate(top3[1][0], counts[0]);
  state.counters["float_paraphrase_top3"] = rate(top3[0][1], counts[1]);
  state.counters["int8_paraphrase_top3"] = rate(top3[1][1], counts[1]);
  state.counters["questions"] = questions;
}
BENCHMARK(BM_QuantisedAgainstFloat)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
