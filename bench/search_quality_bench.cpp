// Search quality of orvo_embedder_lite's text search on real documentation:
// for the questions of bench/search_quality/*_questions.tsv, how many of them
// ("14 of 16") have their page among the first three distinct pages of the
// hits, each set named with its part (the weights were chosen on npm's
// questions; node's and markdownlint's check them), for the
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
// BM_PieceQuality and BM_PieceFusedQuality score pages from finer pieces
// (sentences, windows of sentences) or from the pairs and passages with
// other page aggregations and query forms; their vectors are kept in
// pieces-*.bin beside the documentation.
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
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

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
  const std::map<std::string, std::string> stack_files = {
      {"npm", "npm-11.19.1.tsv"}, {"node", "nodejs-doc-18.20.4.tsv"}, {"markdownlint", "markdownlint-0.40.0.tsv"}};
  for (auto& [stems, words, text] : question_rows(stack_files.at(name))) {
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

// The set of a bench argument: 0 npm, 1 node, 2 markdownlint.
std::string set_name(std::int64_t arg) { return arg == 0 ? "npm" : arg == 1 ? "node" : "markdownlint"; }

// Figures are counts of questions ("14 of 16"), each set named with its part
// in them: the weights and cut-offs were chosen on npm's questions, and the
// other sets check them.
std::string set_role(std::int64_t arg) {
  return arg == 0 ? "npm, the set the weights were chosen on" : set_name(arg) + ", a check (weights not chosen on it)";
}

std::string of(int found, int asked) { return std::to_string(found) + " of " + std::to_string(asked); }

// The label and counters of a run: questions whose page is among the first
// three distinct pages, for each kind of question asked.
void report_found(benchmark::State& state, const std::vector<std::tuple<std::string, int, int>>& kinds) {
  std::string label = set_role(state.range(0)) + ":";
  for (const auto& [kind, found, asked] : kinds) {
    if (asked == 0) continue;
    label += " " + kind + " " + of(found, asked) + ";";
    state.counters[kind + "_found"] = found;
    state.counters[kind + "_asked"] = asked;
  }
  label.pop_back();
  state.SetLabel(label);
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
// without the model as it ships (BM25 over its words and word pairs); 7 the
// same BM25 fused by z-scores with the folded lexical vectors' cosine
// (lexical weight range(2)/100); 8 the folded vectors' cosine alone (the
// service without the model before BM25); documents (0 passages, 1 the
// stand-in's pairs).
void BM_SearchQuality(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  const DocSet& set = doc_set(set_name(state.range(0)));
  if (set.pages.empty()) return state.SkipWithError("no pages: run bench/search_quality/fetch_docs.sh");
  if (auto bad = check_paraphrases(set); !bad.empty()) return state.SkipWithError(bad.c_str());
  const int method = static_cast<int>(state.range(1));
  const bool lexical_only = method >= 6;
  peers::TextEmbedder model = lexical_only ? peers::lexical_text_embedder()
                                          : peers::sentence_text_embedder(std::shared_ptr<const peers::SentenceEncoder>(
                                                encoder.value().get(), [](const peers::SentenceEncoder*) {}));
  const auto form = static_cast<Documents>(state.range(3));
  const fs::path& dir = store_dir(set, form, model);
  if (method == 1) model.fusion = {peers::Fusion::Kind::Weighted, 1.0f, 0};
  if (method == 2) model.fusion = {peers::Fusion::Kind::Weighted, 0.0f, 0};
  if (method == 3) model.fusion = {peers::Fusion::Kind::Weighted, static_cast<float>(state.range(2)) / 100.0f, 0};
  if (method == 4) model.fusion = {peers::Fusion::Kind::Ranks, 0, static_cast<float>(state.range(2))};
  if (method == 5 || method == 7) model.fusion = {peers::Fusion::Kind::ZScores, static_cast<float>(state.range(2)) / 100.0f, 0};
  if (method == 8) model.fusion = {peers::Fusion::Kind::Weighted, 0.0f, 0};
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
  report_found(state, {{"plain", plain_hits, plain}, {"paraphrase", para_hits, para}, {"run_sh", imported_hits, imported}});
}

void methods(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1, 2}) {
    b->Args({set, 0, 0, 0});
    for (int form : {0, 1}) {
      b->Args({set, 6, 0, form});
      b->Args({set, 8, 0, form});
      for (int w : {50, 70, 90}) b->Args({set, 7, w, form});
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
  const DocSet& set = doc_set(set_name(state.range(0)));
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
  report_found(state, {{"float_plain", top3[0][0], counts[0]},
                       {"int8_plain", top3[1][0], counts[0]},
                       {"float_paraphrase", top3[0][1], counts[1]},
                       {"int8_paraphrase", top3[1][1], counts[1]}});
  // Questions whose first ten hits are the same in both, and of float32's
  // first ten hits, those int8 also lists there.
  state.counters["same_first_10"] = same_ten;
  state.counters["questions"] = questions;
  state.counters["shared_of_first_10"] = shared_ids;
  state.counters["listed_of_first_10"] = listed_ids;
}
BENCHMARK(BM_QuantisedAgainstFloat)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The service's page ranking (peers::PageRanking) on the stand-in's pairs,
// as the stack indexes them, with the fusion it ships. Counters: the
// questions of each kind whose page is among the first three distinct
// pages (counts), and `hub_share`, the largest share of the questions about
// other pages for which one page is among the first three (`hub` names it,
// by its place in the set). Arguments: set; ranking (0 documents alone, as
// before pages were ranked; 1 pages); best (the page's mean of its best
// few); page lexical weight (/100); page text (0 the page's best documents'
// BM25, 1 BM25 of the page as one text); name weight (/100); hub weight
// (/100); documents per page; hub by page (0 by document); function words
// of the question left out of its lexical score (1) or kept (0); the page
// scored by its best documents' fused scores (1) or its parts fused (0).
void BM_PageRanking(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (!encoder.ok()) return state.SkipWithError(encoder.error().c_str());
  const DocSet& set = doc_set(set_name(state.range(0)));
  if (set.pages.empty()) return state.SkipWithError("no pages: run bench/search_quality/fetch_docs.sh");
  peers::TextEmbedder model = peers::sentence_text_embedder(
      std::shared_ptr<const peers::SentenceEncoder>(encoder.value().get(), [](const peers::SentenceEncoder*) {}));
  const fs::path& dir = store_dir(set, Documents::Pairs, model);
  model.pages.enabled = state.range(1) != 0;
  model.pages.best = static_cast<std::size_t>(state.range(2));
  model.pages.lexical_weight = static_cast<float>(state.range(3)) / 100.0f;
  model.pages.page_text = state.range(4) != 0;
  model.pages.name_weight = static_cast<float>(state.range(5)) / 100.0f;
  model.pages.hub_weight = static_cast<float>(state.range(6)) / 100.0f;
  model.pages.per_page = static_cast<std::size_t>(state.range(7));
  model.pages.hub_by_page = state.range(8) != 0;
  model.skip_function_words = state.range(9) != 0;
  model.pages.fuse_first = state.range(10) != 0;
  auto store = peers::EmbedderStore::open(dir, model);
  if (!store.ok()) return state.SkipWithError(store.error().to_string().c_str());
  int hits[3] = {0, 0, 0}, asked[3] = {0, 0, 0};
  std::map<std::string, int> near_others;
  for (auto _ : state) {
    std::fill(std::begin(hits), std::end(hits), 0);
    std::fill(std::begin(asked), std::end(asked), 0);
    near_others.clear();
    for (const auto& q : set.questions) {
      auto found = store.value()->search_text("docs", q.text, 20, {});
      if (!found.ok()) return state.SkipWithError(found.error().to_string().c_str());
      std::vector<std::string> pages;
      for (const auto& h : found.value()) {
        const std::string page = h.metadata["page"].get<std::string>();
        if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
      }
      const bool ok = hit(pages, q);
      const int kind = q.import_set ? 2 : q.paraphrase ? 1 : 0;
      ++asked[kind];
      hits[kind] += ok;
      for (std::size_t i = 0; i < std::min<std::size_t>(3, pages.size()); ++i) {
        if (std::find(q.pages.begin(), q.pages.end(), pages[i]) == q.pages.end()) ++near_others[pages[i]];
      }
      if (!ok && core::env_get("ORVO_QUALITY_MISSES")) {
        std::string top;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, pages.size()); ++i) top += " " + pages[i];
        std::cerr << "miss " << q.text << " -> want " << q.pages[0] << ", got" << top << "\n";
      }
    }
  }
  state.counters["plain"] = hits[0];
  state.counters["paraphrase"] = hits[1];
  state.counters["run_sh"] = hits[2];
  state.counters["of"] = asked[0] + asked[1] + asked[2];
  std::pair<int, std::string> worst{0, ""};
  for (const auto& [page, count] : near_others) worst = std::max(worst, std::pair<int, std::string>{count, page});
  const int questions = asked[0] + asked[1] + asked[2];
  state.counters["hub_share"] = questions ? static_cast<double>(worst.first) / questions : 0;
  for (std::size_t i = 0; i < set.pages.size(); ++i) {
    if (set.pages[i].name == worst.second) state.counters["hub"] = static_cast<double>(i);
  }
  if (core::env_get("ORVO_QUALITY_MISSES")) std::cerr << "most near others: " << worst.second << " " << worst.first << "\n";
}

void page_methods(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1, 2}) {
    for (int skip : {0, 1}) {
      b->Args({set, 0, 1, 50, 1, 0, 0, 3, 0, skip, 0});
      // Each part alone: the model's, the best pairs' BM25, the page's.
      b->Args({set, 1, 1, 0, 0, 0, 0, 3, 0, skip, 0});
      b->Args({set, 1, 1, 100, 0, 0, 0, 3, 0, skip, 0});
      b->Args({set, 1, 1, 100, 1, 0, 0, 3, 0, skip, 0});
    }
    for (int best : {1, 2, 3})
      for (int lw : {30, 50, 70})
        for (int text : {0, 1})
          for (int name : {0, 30})
            for (int hub : {0, 30})
              for (int by_page : {0, 1}) {
                if (hub > 0 || by_page == 0) b->Args({set, 1, best, lw, text, name, hub, 3, by_page, 1, 0});
              }
    for (int best : {1, 2})
      for (int name : {0, 30})
        for (int hub : {0, 30}) b->Args({set, 1, best, 50, 0, name, hub, 3, 0, 1, 1});
  }
}
BENCHMARK(BM_PageRanking)->Apply(page_methods)->Iterations(1)->Unit(benchmark::kMillisecond);


// --- Pieces: a page embedded sentence by sentence (or in short windows of
// sentences), scored by the best of its pieces or a soft maximum of them.

// The sentences of one section's text: fenced code left out, list items
// and paragraphs apart, each paragraph split after ".", "?" or "!" that a
// space follows.
std::vector<std::string> section_sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string para;
  auto flush_para = [&] {
    std::string cur;
    for (std::size_t i = 0; i < para.size(); ++i) {
      cur += para[i];
      const char c = para[i];
      if ((c == '.' || c == '?' || c == '!') && (i + 1 == para.size() || para[i + 1] == ' ')) {
        if (content_words(cur).size() > 0) out.push_back(cur);
        cur.clear();
        while (i + 1 < para.size() && para[i + 1] == ' ') ++i;
      }
    }
    if (!content_words(cur).empty()) out.push_back(cur);
    para.clear();
  };
  bool code = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 3, "```") == 0) {
      flush_para();
      code = !code;
      continue;
    }
    if (code) continue;
    if (first == std::string::npos) {
      flush_para();
      continue;
    }
    std::string body = line.substr(first);
    const bool item = body.rfind("* ", 0) == 0 || body.rfind("- ", 0) == 0 ||
                      (std::isdigit(static_cast<unsigned char>(body[0])) && body.find(". ") != std::string::npos &&
                       body.find(". ") < 4);
    if (item) flush_para();
    if (!para.empty()) para += ' ';
    para += body;
  }
  flush_para();
  return out;
}

struct PieceSet {
  std::vector<std::string> texts;
  std::vector<std::size_t> page;  // index into set.pages
  // The text without what names its page (title, description, the pairs'
  // question): what tells whether other pages hold the same piece.
  std::vector<std::string> own;
  std::vector<std::vector<float>> vectors;
};

// Window: 0 the stand-in's pairs, 1 sentences, 2 and 3 overlapping windows
// of that many sentences, 4 the 60-word passages (piece_set adds 10-13:
// those of window - 10 that only one page holds); prefix (windows 1-3) 1
// leads each piece with "title - heading: ", 2 with the passages' "title:
// description - heading: ".
PieceSet make_pieces(const DocSet& set, int window, int prefix) {
  PieceSet ps;
  for (std::size_t pi = 0; pi < set.pages.size(); ++pi) {
    const Page& p = set.pages[pi];
    if (window == 0 || window == 4) {
      for (auto& t : page_documents(p, window == 0 ? Documents::Pairs : Documents::Passages)) {
        const auto answer = t.find("\nA: ");
        ps.own.push_back(window == 0 && answer != std::string::npos ? t.substr(answer) : t);
        ps.texts.push_back(std::move(t));
        ps.page.push_back(pi);
      }
      continue;
    }
    const std::string file = std::string(core::split_front_matter(p.file_text).body);
    std::string heading, section;
    auto close = [&] {
      auto sents = section_sentences(section);
      section.clear();
      const std::string lead =
          prefix == 0 ? ""
          : prefix == 1 || p.description.empty() ? p.title + " - " + heading + ": "
                                                  : p.title + ": " + p.description + " - " + heading + ": ";
      if (sents.empty()) {
        if (prefix && !heading.empty()) {
          ps.texts.push_back(p.title + " - " + heading);
          ps.own.push_back(heading);
          ps.page.push_back(pi);
        }
        return;
      }
      const std::size_t w = static_cast<std::size_t>(window);
      const std::size_t last = sents.size() > w ? sents.size() - w : 0;
      for (std::size_t at = 0; at <= last; ++at) {
        std::string t;
        for (std::size_t i = at; i < std::min(sents.size(), at + w); ++i) t += (i > at ? " " : "") + sents[i];
        ps.own.push_back(heading + ": " + t);
        ps.texts.push_back(lead + t);
        ps.page.push_back(pi);
      }
    };
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '#') {
        close();
        heading = line.substr(line.find_first_not_of('#'));
        heading.erase(0, heading.find_first_not_of(' '));
        continue;
      }
      section += line + "\n";
    }
    close();
  }
  return ps;
}

// Vectors of `texts`, kept in a file beside the documentation so that
// another run of the bench does not embed them again.
std::vector<std::vector<float>> cached_vectors(const peers::SentenceEncoder& enc, const std::vector<std::string>& texts,
                                               const fs::path& file) {
  std::vector<std::vector<float>> out;
  {
    std::ifstream in(file, std::ios::binary);
    std::uint64_t n = 0;
    if (in.read(reinterpret_cast<char*>(&n), sizeof n) && n == texts.size()) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) {
        std::uint64_t len = 0;
        in.read(reinterpret_cast<char*>(&len), sizeof len);
        std::string t(len, '\0');
        in.read(t.data(), static_cast<std::streamsize>(len));
        std::vector<float> v(peers::kSentenceDimensions);
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
        same = in && t == texts[i];
        out.push_back(std::move(v));
      }
      if (same) return out;
    }
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  peers::TextEmbedder model = peers::sentence_text_embedder(
      std::shared_ptr<const peers::SentenceEncoder>(&enc, [](const peers::SentenceEncoder*) {}));
  out = model.embed_many(views);
  std::ofstream o(file, std::ios::binary | std::ios::trunc);
  const std::uint64_t n = texts.size();
  o.write(reinterpret_cast<const char*>(&n), sizeof n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t len = texts[i].size();
    o.write(reinterpret_cast<const char*>(&len), sizeof len);
    o.write(texts[i].data(), static_cast<std::streamsize>(len));
    o.write(reinterpret_cast<const char*>(out[i].data()), static_cast<std::streamsize>(out[i].size() * sizeof(float)));
  }
  return out;
}

// The question without its frame ("How do I", "How can my program"): the
// leading question words, auxiliaries, pronouns and a generic subject.
std::string strip_frame(const std::string& q) {
  static const std::set<std::string> frame = {"how", "what", "which", "where", "when", "why", "who", "do", "does",
                                              "did", "can", "could", "should", "would", "will", "is", "are", "i",
                                              "we", "you", "my", "our", "a", "an", "the", "program", "script",
                                              "app", "application", "code", "tool", "command"};
  std::istringstream in(q);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::size_t at = 0;
  while (at < words.size()) {
    std::string low;
    for (char c : words[at]) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!frame.count(low)) break;
    ++at;
  }
  std::string out;
  for (std::size_t i = at; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out.empty() ? q : out;
}

// Top-3 page rates of the plain and the paraphrased questions.
struct PieceTally {
  int plain = 0, plain_hits = 0, para = 0, para_hits = 0;

  void count(const Question& q, const std::vector<std::string>& pages) {
    const bool ok = hit(pages, q);
    if (!ok && core::env_get("ORVO_QUALITY_MISSES")) {
      std::cerr << "miss " << q.text << " -> want " << q.pages[0] << ", got";
      for (std::size_t i = 0; i < std::min<std::size_t>(3, pages.size()); ++i) std::cerr << " " << pages[i];
      std::cerr << "\n";
    }
    (q.paraphrase ? para : plain) += 1;
    (q.paraphrase ? para_hits : plain_hits) += ok;
  }
  void report(benchmark::State& state, std::size_t pieces) const {
    report_found(state, {{"plain", plain_hits, plain}, {"paraphrase", para_hits, para}});
    state.counters["pieces"] = static_cast<double>(pieces);
  }
};

const PieceSet& piece_set(const DocSet& set, const peers::SentenceEncoder& enc, int window, int prefix) {
  if (prefix == 2 && std::none_of(set.pages.begin(), set.pages.end(), [](const Page& p) { return !p.description.empty(); }))
    prefix = 1;
  static std::map<std::string, PieceSet> sets;
  const std::string key = set.name + "-" + std::to_string(window) + "-" + std::to_string(prefix);
  auto it = sets.find(key);
  if (it != sets.end()) return it->second;
  if (window >= 10) {
    // The pieces of window - 10 less those that more than one page holds
    // (boilerplate copied from page to page names none of them).
    const PieceSet& all = piece_set(set, enc, window - 10, prefix);
    std::map<std::string, std::set<std::size_t>> pages_of;
    for (std::size_t i = 0; i < all.own.size(); ++i) pages_of[all.own[i]].insert(all.page[i]);
    PieceSet ps;
    for (std::size_t i = 0; i < all.own.size(); ++i) {
      if (pages_of[all.own[i]].size() > 1) continue;
      ps.texts.push_back(all.texts[i]);
      ps.page.push_back(all.page[i]);
      ps.own.push_back(all.own[i]);
      ps.vectors.push_back(all.vectors[i]);
    }
    return sets.emplace(key, std::move(ps)).first->second;
  }
  PieceSet ps = make_pieces(set, window, prefix);
  ps.vectors = cached_vectors(enc, ps.texts, quality_dir() / ("pieces-" + key + ".bin"));
  return sets.emplace(key, std::move(ps)).first->second;
}

// The encoder, and the set of argument 0 (0 npm, 1 node); null after
// skipping the run when the model or the documentation is missing.
const peers::SentenceEncoder* quality_encoder(benchmark::State& state) {
  static const auto encoder = peers::SentenceEncoder::load(peers::default_model_dir());
  if (encoder.ok()) return encoder.value().get();
  state.SkipWithError(encoder.error().c_str());
  return nullptr;
}

const DocSet* quality_set(benchmark::State& state) {
  const DocSet& set = doc_set(set_name(state.range(0)));
  if (!set.pages.empty()) return &set;
  state.SkipWithError("no pages: run bench/search_quality/fetch_docs.sh");
  return nullptr;
}

// What a run of the piece benches works on: the encoder, the set of
// argument 0 and its pieces by arguments 1 and 2 (window, prefix); none
// after skipping the run when the model or the documentation is missing.
struct PieceRun {
  const peers::SentenceEncoder& encoder;
  const DocSet& set;
  const PieceSet& pieces;
};

std::optional<PieceRun> piece_run(benchmark::State& state) {
  const peers::SentenceEncoder* const encoder = quality_encoder(state);
  const DocSet* const set = encoder ? quality_set(state) : nullptr;
  if (set == nullptr) return std::nullopt;
  return PieceRun{*encoder, *set,
                  piece_set(*set, *encoder, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)))};
}

// The model's cosine alone, pages scored from their pieces' cosines.
// Arguments: set (0 npm, 1 node); window and prefix (make_pieces);
// aggregation (0 best piece, 1 mean of the best three, 2 soft maximum at
// temperature 0.05, 3 best piece less half the page's mean, 4 the cosine
// with the page's mean piece, 5 the mean of 0 and 4, 6 best piece less half
// its mean cosine with its ten nearest pieces); query (0 as asked, 1 frame
// stripped, 2 the better of both, 3 moved towards its ten nearest pieces);
// centring (0 plain cosine, 1 about the pieces' mean).
void BM_PieceQuality(benchmark::State& state) {
  const auto run = piece_run(state);
  if (!run) return;
  const auto& [encoder, set, ps] = *run;
  const int agg = static_cast<int>(state.range(3));
  const int query_form = static_cast<int>(state.range(4));
  const bool centre = state.range(5) != 0;
  const std::size_t dims = peers::kSentenceDimensions;
  std::vector<float> mean(dims, 0.0f);
  if (centre) {
    for (const auto& v : ps.vectors)
      for (std::size_t j = 0; j < dims; ++j) mean[j] += v[j] / static_cast<float>(ps.vectors.size());
  }
  auto unit = [&](std::vector<float> v) {
    double n = 0;
    for (std::size_t j = 0; j < dims; ++j) {
      v[j] -= mean[j];
      n += static_cast<double>(v[j]) * v[j];
    }
    for (auto& x : v) x = n > 0 ? static_cast<float>(x / std::sqrt(n)) : 0.0f;
    return v;
  };
  std::vector<std::vector<float>> docs;
  for (const auto& v : ps.vectors) docs.push_back(unit(v));
  // Hubness: each piece's mean cosine with its ten nearest other pieces
  // (only for aggregation 6, and only on the few thousand pairs).
  std::vector<float> density(docs.size(), 0.0f);
  if (agg == 6) {
    if (docs.size() > 8000) return state.SkipWithError("too many pieces for the density");
    tbb::parallel_for(std::size_t{0}, docs.size(), [&](std::size_t i) {
      std::vector<float> sims;
      sims.reserve(docs.size());
      for (std::size_t k = 0; k < docs.size(); ++k) {
        if (k == i) continue;
        float d = 0;
        for (std::size_t j = 0; j < dims; ++j) d += docs[i][j] * docs[k][j];
        sims.push_back(d);
      }
      const std::size_t top = std::min<std::size_t>(10, sims.size());
      std::partial_sort(sims.begin(), sims.begin() + static_cast<std::ptrdiff_t>(top), sims.end(), std::greater<>());
      float m = 0;
      for (std::size_t k = 0; k < top; ++k) m += sims[k] / static_cast<float>(top);
      density[i] = m;
    });
  }
  // Each page's mean piece, as a unit vector.
  std::vector<std::vector<float>> centroids(set.pages.size(), std::vector<float>(dims, 0.0f));
  for (std::size_t i = 0; i < docs.size(); ++i)
    for (std::size_t j = 0; j < dims; ++j) centroids[ps.page[i]][j] += docs[i][j];
  for (auto& c : centroids) {
    double n = 0;
    for (float x : c) n += static_cast<double>(x) * x;
    for (auto& x : c) x = n > 0 ? static_cast<float>(x / std::sqrt(n)) : 0.0f;
  }
  PieceTally tally;
  for (auto _ : state) {
    for (const auto& q : set.questions) {
      if (q.import_set) continue;
      std::vector<std::vector<float>> queries;
      if (query_form != 1) queries.push_back(unit(encoder.embed(q.text)));
      if (query_form == 1 || query_form == 2) queries.push_back(unit(encoder.embed(strip_frame(q.text))));
      if (query_form == 3) {
        // The query moved towards the mean of its ten nearest pieces.
        std::vector<std::pair<float, std::size_t>> near;
        for (std::size_t i = 0; i < docs.size(); ++i) {
          float s = 0;
          for (std::size_t j = 0; j < dims; ++j) s += queries[0][j] * docs[i][j];
          near.emplace_back(s, i);
        }
        std::partial_sort(near.begin(), near.begin() + 10, near.end(), std::greater<>());
        std::vector<float> moved = queries[0];
        for (std::size_t k = 0; k < 10; ++k)
          for (std::size_t j = 0; j < dims; ++j) moved[j] += 0.05f * docs[near[k].second][j];
        double n = 0;
        for (float x : moved) n += static_cast<double>(x) * x;
        for (auto& x : moved) x = static_cast<float>(x / std::sqrt(n));
        queries[0] = moved;
      }
      const std::vector<float>& centroid_query = queries.back();
      std::vector<std::vector<float>> per_page(set.pages.size());
      for (std::size_t i = 0; i < docs.size(); ++i) {
        float best = -2;
        for (const auto& qv : queries) {
          float s = 0;
          for (std::size_t j = 0; j < dims; ++j) s += qv[j] * docs[i][j];
          best = std::max(best, s);
        }
        per_page[ps.page[i]].push_back(agg == 6 ? best - 0.5f * density[i] : best);
      }
      std::vector<std::pair<float, std::size_t>> ranked;
      for (std::size_t p = 0; p < per_page.size(); ++p) {
        auto& s = per_page[p];
        if (s.empty()) continue;
        std::sort(s.begin(), s.end(), std::greater<>());
        float score = s[0];
        if (agg == 1) {
          const std::size_t k = std::min<std::size_t>(3, s.size());
          score = 0;
          for (std::size_t i = 0; i < k; ++i) score += s[i] / static_cast<float>(k);
        } else if (agg == 2) {
          double sum = 0;
          for (float x : s) sum += std::exp((x - s[0]) / 0.05);
          score = s[0] + 0.05f * static_cast<float>(std::log(sum));
        } else if (agg == 4 || agg == 5) {
          float c = 0;
          for (std::size_t j = 0; j < dims; ++j) c += centroid_query[j] * centroids[p][j];
          score = agg == 4 ? c : 0.5f * (c + s[0]);
        } else if (agg == 3) {
          double m = 0;
          for (float x : s) m += x / static_cast<double>(s.size());
          score = s[0] - 0.5f * static_cast<float>(m);
        }
        ranked.emplace_back(score, p);
      }
      std::sort(ranked.begin(), ranked.end(), std::greater<>());
      std::vector<std::string> pages;
      for (auto& [score, p] : ranked) pages.push_back(set.pages[p].name);
      tally.count(q, pages);
    }
  }
  tally.report(state, ps.texts.size());
}

void piece_methods(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1, 2})
    for (int window : {0, 1, 2, 3, 10, 11, 12, 13})
      for (int prefix : {0, 1, 2})
        for (int agg : {0, 1, 2, 3, 4, 5, 6})
          for (int query : {0, 1, 2, 3})
            for (int centre : {0, 1}) b->Args({set, window, prefix, agg, query, centre});
}
BENCHMARK(BM_PieceQuality)->Apply(piece_methods)->Iterations(1)->Unit(benchmark::kMillisecond);

// The pieces in the store, searched as the service searches (the model's
// cosine about the mean fused with BM25 by z-scores), the hits gathered per
// page. Arguments: set; window; prefix; aggregation (0 the page's best
// piece, 1 the sum of 1/(10 + rank) over its pieces, 2 the mean of its best
// three, 3 the rank fusion of 2 with the model's cosine of the page's mean
// piece); lexical weight (/100); query (0 as asked, 1 frame stripped, 2 led
// by "Q: " as the pairs are).
void BM_PieceFusedQuality(benchmark::State& state) {
  const auto run = piece_run(state);
  if (!run) return;
  const auto& [encoder, set, ps] = *run;
  const int agg = static_cast<int>(state.range(3));
  const int strip = static_cast<int>(state.range(5));
  std::shared_ptr<const peers::SentenceEncoder> enc(&encoder, [](const peers::SentenceEncoder*) {});
  peers::TextEmbedder model = peers::sentence_text_embedder(enc);
  static std::map<std::string, TempDirs> dirs;
  const std::string key = set.name + std::to_string(state.range(1)) + std::to_string(state.range(2));
  auto& temp = dirs[key];
  if (temp.dirs.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "orvo_quality_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto store = peers::EmbedderStore::open(tmpl, model);
    if (!store.ok()) std::abort();
    std::vector<peers::NewDocument> docs;
    for (std::size_t i = 0; i < ps.texts.size(); ++i) {
      docs.push_back({std::to_string(i), ps.texts[i], {{"page", set.pages[ps.page[i]].name}}, ps.vectors[i]});
    }
    if (!store.value()->add_documents("docs", std::move(docs)).ok()) std::abort();
    temp.dirs[key] = tmpl;
  }
  model.fusion = {peers::Fusion::Kind::ZScores, static_cast<float>(state.range(4)) / 100.0f, 0};
  if (strip) {
    model.embed_many = [enc, strip](std::span<const std::string_view> texts) {
      std::vector<std::vector<float>> out;
      for (auto t : texts) out.push_back(enc->embed(strip == 1 ? strip_frame(std::string(t)) : "Q: " + std::string(t)));
      return out;
    };
  }
  auto store = peers::EmbedderStore::open(temp.dirs[key], model);
  if (!store.ok()) return state.SkipWithError(store.error().to_string().c_str());
  // Aggregation 3: each page's mean piece about the mean of all pieces, as
  // a unit vector, ranked by the model's cosine alone.
  const std::size_t dims = peers::kSentenceDimensions;
  std::vector<float> all_mean(dims, 0.0f);
  for (const auto& v : ps.vectors)
    for (std::size_t j = 0; j < dims; ++j) all_mean[j] += v[j] / static_cast<float>(ps.vectors.size());
  std::vector<std::vector<float>> centroids(set.pages.size(), std::vector<float>(dims, 0.0f));
  for (std::size_t i = 0; i < ps.vectors.size(); ++i)
    for (std::size_t j = 0; j < dims; ++j) centroids[ps.page[i]][j] += ps.vectors[i][j] - all_mean[j];
  for (auto& c : centroids) {
    double n = 0;
    for (float x : c) n += static_cast<double>(x) * x;
    for (auto& x : c) x = n > 0 ? static_cast<float>(x / std::sqrt(n)) : 0.0f;
  }
  PieceTally tally;
  for (auto _ : state) {
    for (const auto& q : set.questions) {
      if (q.import_set) continue;
      auto hits = store.value()->search_text("docs", q.text, 400, {});
      if (!hits.ok()) return state.SkipWithError(hits.error().to_string().c_str());
      std::map<std::string, std::vector<float>> by_page;
      std::map<std::string, float> rrf;
      std::size_t rank = 0;
      for (const auto& h : hits.value()) {
        const std::string page = h.metadata["page"].get<std::string>();
        by_page[page].push_back(static_cast<float>(h.score));
        rrf[page] += 1.0f / (10.0f + static_cast<float>(++rank));
      }
      std::vector<std::pair<float, std::string>> ranked;
      for (auto& [page, s] : by_page) {
        float score = s[0];
        if (agg == 1) score = rrf[page];
        if (agg == 2 || agg == 3) {
          const std::size_t k = std::min<std::size_t>(3, s.size());
          score = 0;
          for (std::size_t i = 0; i < 3; ++i) score += (i < k ? s[i] : s.back()) / 3.0f;
        }
        ranked.emplace_back(score, page);
      }
      std::sort(ranked.begin(), ranked.end(), std::greater<>());
      if (agg == 3) {
        // Reciprocal ranks (offset 60) of the pages by the mean of their
        // best three pieces and by their mean piece.
        std::vector<float> qv = encoder.embed(q.text);
        for (std::size_t j = 0; j < dims; ++j) qv[j] -= all_mean[j];
        std::vector<std::pair<float, std::size_t>> by_centroid;
        for (std::size_t p = 0; p < centroids.size(); ++p) {
          float c = 0;
          for (std::size_t j = 0; j < dims; ++j) c += qv[j] * centroids[p][j];
          by_centroid.emplace_back(c, p);
        }
        std::sort(by_centroid.begin(), by_centroid.end(), std::greater<>());
        std::map<std::string, float> fused;
        for (std::size_t r = 0; r < ranked.size(); ++r) fused[ranked[r].second] += 1.0f / (60.0f + r + 1);
        for (std::size_t r = 0; r < by_centroid.size(); ++r)
          fused[set.pages[by_centroid[r].second].name] += 1.0f / (60.0f + r + 1);
        ranked.clear();
        for (auto& [page, f] : fused) ranked.emplace_back(f, page);
        std::sort(ranked.begin(), ranked.end(), std::greater<>());
      }
      std::vector<std::string> pages;
      for (auto& r : ranked) pages.push_back(r.second);
      tally.count(q, pages);
    }
  }
  tally.report(state, ps.texts.size());
}

void piece_fused_methods(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1, 2})
    for (int window : {0, 1, 2, 3, 4, 10, 11, 12, 13})
      for (int prefix : {0, 1, 2})
        for (int agg : {0, 1, 2, 3})
          for (int w : {0, 30, 50})
            for (int strip : {0, 1, 2}) b->Args({set, window, prefix, agg, w, strip});
}
BENCHMARK(BM_PieceFusedQuality)->Apply(piece_fused_methods)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
