#include "peers/embedder/vector_store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>
#include <system_error>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/fs/private_dirs.hpp"
#include "core/fs/unique_fd.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace orvo::peers {

using core::Err;
using core::Result;
namespace json = core::json;

namespace {
// BM25's usual constants: how fast repeats of a term stop counting, and how
// much a text's length is allowed to count.
constexpr float kBm25K1 = 1.2f;
constexpr float kBm25B = 0.75f;
// A shared word pair counts half a shared word, as in the folded vectors.
constexpr float kPairWeight = 0.5f;

// Numbers 0, 1, 2, ... for the term hashes of a namespace in the order they
// come: open addressing in one array, at most three quarters full, so that a
// namespace of a million distinct words and word pairs costs 11-21 MB here.
class TermNumbers {
 public:
  std::uint32_t size() const { return size_; }
  // The number of `hash`, a new one when it was not seen.
  std::uint32_t intern(std::uint32_t hash) {
    if (4 * (static_cast<std::size_t>(size_) + 1) > 3 * slots_.size()) grow();
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      if (slots_[i] == 0) {
        slots_[i] = (static_cast<std::uint64_t>(hash) << 32) | (size_ + 1);
        return size_++;
      }
      if (static_cast<std::uint32_t>(slots_[i] >> 32) == hash) return static_cast<std::uint32_t>(slots_[i]) - 1;
    }
  }
  std::optional<std::uint32_t> find(std::uint32_t hash) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      if (slots_[i] == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(slots_[i] >> 32) == hash) return static_cast<std::uint32_t>(slots_[i]) - 1;
    }
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), 0);
    for (std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t i = (slot >> 32) & mask();
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }
  // (hash << 32) | (number + 1); 0 marks a free slot.
  std::vector<std::uint64_t> slots_;
  std::uint32_t size_ = 0;
};

void axpy(float* __restrict y, const float* __restrict x, float a, std::size_t n);

// The string member `key` of a metadata object; null when it has none.
const std::string* metadata_string(const json::Value& metadata, const char* key) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
float dot_codes(const std::int8_t* __restrict codes, const float* __restrict q, std::size_t n);

// Runs fn(lo, hi) over [0, n) in chunks on the process's pool: a search
// touches every document, and one core alone would wait on memory. A chunk
// of scores stays in the core's first-level cache while every dimension
// passes over it.
template <class Fn>
void for_row_chunks(std::size_t n, Fn fn) {
  constexpr std::size_t kChunk = 4096;
  if (n <= kChunk) {
    fn(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kChunk),
                    [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}
}  // namespace

namespace {

// Each term's texts (in order) with what the term gives each of them under
// BM25: repeats count less and less, and a long text does not match by its
// length alone.
struct Bm25Postings {
  std::vector<std::uint32_t> first;  // terms + 1 offsets into rows
  std::vector<std::uint32_t> rows;
  std::vector<float> weights;        // saturated, length-normalised count
};

struct TermCount {
  std::uint32_t term = 0;
  float count = 0;
};

// The postings of `texts` (each a list of term numbers below `terms` with
// their counts) of the given lengths.
Bm25Postings bm25_postings(const std::vector<std::vector<TermCount>>& texts, const std::vector<float>& lengths,
                           std::size_t terms) {
  Bm25Postings p;
  p.first.assign(terms + 1, 0);
  double total = 0;
  for (std::size_t row = 0; row < texts.size(); ++row) {
    for (const auto& t : texts[row]) ++p.first[t.term + 1];
    total += lengths[row];
  }
  for (std::size_t i = 0; i < terms; ++i) p.first[i + 1] += p.first[i];
  p.rows.resize(p.first.back());
  p.weights.resize(p.first.back());
  const double n = static_cast<double>(texts.size());
  const float mean = n > 0 && total > 0 ? static_cast<float>(total / n) : 1.0f;
  std::vector<std::uint32_t> next(p.first.begin(), p.first.end() - 1);
  for (std::size_t row = 0; row < texts.size(); ++row) {
    const float norm = kBm25K1 * (1.0f - kBm25B + kBm25B * lengths[row] / mean);
    for (const auto& t : texts[row]) {
      const std::uint32_t k = next[t.term]++;
      p.rows[k] = static_cast<std::uint32_t>(row);
      p.weights[k] = t.count * (kBm25K1 + 1.0f) / (t.count + norm);
    }
  }
  return p;
}

}  // namespace

// The pages of a namespace's documents: metadata `book` and `page`, and a
// document without `page` is a page of its own.
struct EmbedderStore::PageIndex {
  std::vector<std::uint32_t> page_of;  // per row
  std::vector<std::uint32_t> first;    // pages + 1 offsets into rows
  std::vector<std::uint32_t> rows;
  Bm25Postings text;   // rows are pages
  Bm25Postings names;  // rows are pages
  std::vector<float> row_hub;   // per row; empty without a hub weight
  std::vector<float> page_hub;  // per page; empty unless by page
  std::size_t hub_neighbours = 0;
  bool hub_by_page = false;
  bool texts = false;  // whether `text` and `names` were made
  // Whether any document names its page: without, documents rank alone.
  bool named = false;
  std::size_t size() const { return first.size() - 1; }
};

struct EmbedderStore::Namespace {
  std::size_t dims = 0;
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<json::Value> metadata;
  std::unordered_map<std::string, std::size_t> row_of;
  // Either float columns (dims arrays of ids.size() values), or, when
  // `quantised`, one row of dims int8 codes per document times its scale
  // (the largest |component| / 127): a quarter of the memory, and a search
  // reads each document's row in one run.
  bool quantised = false;
  std::vector<std::vector<float>> columns;
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<float> inv_norm;              // 0 for a zero vector
  // When the model ranks with the lexical score: each text's words and word
  // pairs by their number in `term_numbers` (made as texts come; a term no
  // text holds any more keeps its number), and its count of words.
  std::vector<std::vector<TermCount>> lexical;
  std::vector<float> words;
  // The words of each document's page name (metadata `page`), for the
  // page's own BM25 text; empty without one.
  std::vector<std::vector<TermCount>> name_terms;
  TermNumbers term_numbers;
  bool with_lexical = false;
  std::map<std::string, std::string, std::less<>> kv;

  std::size_t size() const { return ids.size(); }

  void put(NewDocument doc) {
    centre_cache.reset();
    postings_cache.reset();
    pages_cache.reset();
    if (dims == 0) {
      dims = doc.vector.size();
      if (!quantised) columns.assign(dims, {});
    }
    float scale = 0;
    std::vector<std::int8_t> row;
    if (quantised) {
      // The searched vector is the one the codes give back, so its norm is.
      float top = 0;
      for (float v : doc.vector) top = std::max(top, std::fabs(v));
      scale = top / 127.0f;
      const float inv_scale = top > 0 ? 127.0f / top : 0.0f;
      row.resize(dims);
      for (std::size_t j = 0; j < dims; ++j) {
        row[j] = static_cast<std::int8_t>(std::lrint(std::clamp(doc.vector[j] * inv_scale, -127.0f, 127.0f)));
        doc.vector[j] = static_cast<float>(row[j]) * scale;
      }
    }
    double norm = 0;
    for (float v : doc.vector) norm += static_cast<double>(v) * v;
    const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
    std::vector<TermCount> terms, name;
    float word_count = 0;
    if (with_lexical) {
      auto found = lexical_terms(doc.text);
      terms.reserve(found.terms.size());
      for (const auto& t : found.terms) terms.push_back({term_numbers.intern(t.hash), t.count});
      word_count = found.words;
      if (const std::string* page = metadata_string(doc.metadata, "page")) {
        for (const auto& t : lexical_terms(*page).terms) name.push_back({term_numbers.intern(t.hash), t.count});
      }
    }
    auto it = row_of.find(doc.id);
    const bool fresh = it == row_of.end();
    const std::size_t at = fresh ? ids.size() : it->second;
    if (fresh) {
      row_of.emplace(doc.id, at);
      ids.push_back(std::move(doc.id));
      texts.emplace_back();
      metadata.emplace_back();
      inv_norm.push_back(0);
      if (quantised) {
        codes.resize(codes.size() + dims);
        scales.push_back(0);
      } else {
        for (auto& c : columns) c.push_back(0);
      }
      if (with_lexical) {
        lexical.emplace_back();
        words.push_back(0);
        name_terms.emplace_back();
      }
    }
    if (quantised) {
      std::copy(row.begin(), row.end(), codes.begin() + static_cast<std::ptrdiff_t>(at * dims));
      scales[at] = scale;
    } else {
      for (std::size_t j = 0; j < dims; ++j) columns[j][at] = doc.vector[j];
    }
    if (with_lexical) {
      lexical[at] = std::move(terms);
      words[at] = word_count;
      name_terms[at] = std::move(name);
    }
    texts[at] = std::move(doc.text);
    metadata[at] = std::move(doc.metadata);
    inv_norm[at] = inv;
  }

  // out[i - lo] = q · (vector of row i) for the rows [lo, hi); q has dims
  // values. Unnormalised: callers multiply by inv_norm.
  void dots(const float* q, std::size_t lo, std::size_t hi, float* out) const {
    if (quantised) {
      for (std::size_t i = lo; i < hi; ++i) out[i - lo] = scales[i] * dot_codes(codes.data() + i * dims, q, dims);
      return;
    }
    std::fill(out, out + (hi - lo), 0.0f);
    // Zero components (most of a lexical query's) cost nothing.
    for (std::size_t j = 0; j < dims; ++j) {
      if (q[j] != 0.0f) axpy(out, columns[j].data() + lo, q[j], hi - lo);
    }
  }

  // The mean of the unit vectors and each vector's dot product with it,
  // made again on the first search after a change.
  struct Centre {
    std::vector<float> mean;
    std::vector<float> dot_mean;
    float mean_sq = 0;
  };
  mutable std::mutex centre_mu;
  mutable std::shared_ptr<const Centre> centre_cache;

  const Centre& centre() const {
    std::lock_guard lock(centre_mu);
    if (centre_cache) return *centre_cache;
    auto c = std::make_shared<Centre>();
    const std::size_t n = size();
    c->mean.assign(dims, 0.0f);
    std::vector<double> sum(dims, 0.0);
    if (quantised) {
      for (std::size_t i = 0; i < n; ++i) {
        const double w = static_cast<double>(scales[i]) * inv_norm[i];
        const std::int8_t* row = codes.data() + i * dims;
        for (std::size_t j = 0; j < dims; ++j) sum[j] += w * row[j];
      }
    } else {
      for (std::size_t j = 0; j < dims; ++j) {
        for (std::size_t i = 0; i < n; ++i) sum[j] += static_cast<double>(columns[j][i]) * inv_norm[i];
      }
    }
    for (std::size_t j = 0; j < dims; ++j) c->mean[j] = n > 0 ? static_cast<float>(sum[j] / static_cast<double>(n)) : 0.0f;
    c->dot_mean.assign(n, 0.0f);
    float* dot_mean = c->dot_mean.data();
    for_row_chunks(n, [&](std::size_t lo, std::size_t hi) {
      dots(c->mean.data(), lo, hi, dot_mean + lo);
      for (std::size_t i = lo; i < hi; ++i) dot_mean[i] *= inv_norm[i];
    });
    double sq = 0;
    for (float m : c->mean) sq += static_cast<double>(m) * m;
    c->mean_sq = static_cast<float>(sq);
    centre_cache = std::move(c);
    return *centre_cache;
  }

  // Each term's documents (in row order) with what the term gives each of
  // them under BM25. The mean length changes with every write, so this is
  // made again on the first search after a change.
  mutable std::shared_ptr<const Bm25Postings> postings_cache;  // under centre_mu

  const Bm25Postings& postings() const {
    std::lock_guard lock(centre_mu);
    if (!postings_cache) postings_cache = std::make_shared<Bm25Postings>(bm25_postings(lexical, words, term_numbers.size()));
    return *postings_cache;
  }

  // The pages of the documents and each page's BM25 postings, as one text
  // (its documents' texts) and by its name alone; with a hub weight, each
  // document's hub measure. Made again on the first search after a change,
  // or with other settings.
  mutable std::shared_ptr<const PageIndex> pages_cache;  // under centre_mu

  const PageIndex& pages(const PageRanking& settings, const Centre* centre) const {
    std::lock_guard lock(centre_mu);
    const bool hubs = settings.hub_weight > 0 && centre != nullptr;
    const bool texts = with_lexical && (settings.page_text || settings.name_weight > 0);
    if (pages_cache && pages_cache->hub_neighbours == (hubs ? settings.hub_neighbours : 0) &&
        pages_cache->hub_by_page == (hubs && settings.hub_by_page) && pages_cache->texts == texts) {
      return *pages_cache;
    }
    auto p = std::make_shared<PageIndex>();
    const std::size_t n = size();
    p->page_of.resize(n);
    {
      std::unordered_map<std::string, std::uint32_t> numbers;
      std::uint32_t count = 0;
      std::string key;
      for (std::size_t row = 0; row < n; ++row) {
        const std::string* page = metadata_string(metadata[row], "page");
        if (page == nullptr) {
          p->page_of[row] = count++;
          continue;
        }
        p->named = true;
        const std::string* book = metadata_string(metadata[row], "book");
        key.assign(book ? *book : std::string()).append(1, '\0').append(*page);
        auto [it, fresh] = numbers.try_emplace(key, count);
        if (fresh) ++count;
        p->page_of[row] = it->second;
      }
      p->first.assign(count + 1, 0);
    }
    for (std::uint32_t page : p->page_of) ++p->first[page + 1];
    for (std::size_t i = 0; i + 1 < p->first.size(); ++i) p->first[i + 1] += p->first[i];
    p->rows.resize(n);
    {
      std::vector<std::uint32_t> next(p->first.begin(), p->first.end() - 1);
      for (std::size_t row = 0; row < n; ++row) p->rows[next[p->page_of[row]]++] = static_cast<std::uint32_t>(row);
    }
    const std::size_t pages = p->size();
    p->texts = texts;
    if (texts) {
      // Each page's terms summed over its documents, and its name's.
      std::vector<float> acc(term_numbers.size(), 0.0f);
      std::vector<std::uint32_t> touched;
      std::vector<std::vector<TermCount>> text(pages), name(pages);
      std::vector<float> length(pages, 0.0f), name_length(pages, 0.0f);
      for (std::size_t pg = 0; pg < pages; ++pg) {
        touched.clear();
        for (std::uint32_t k = p->first[pg]; k < p->first[pg + 1]; ++k) {
          const std::uint32_t row = p->rows[k];
          for (const auto& t : lexical[row]) {
            if (acc[t.term] == 0.0f) touched.push_back(t.term);
            acc[t.term] += t.count;
          }
          length[pg] += words[row];
        }
        text[pg].reserve(touched.size());
        for (std::uint32_t t : touched) {
          text[pg].push_back({t, acc[t]});
          acc[t] = 0.0f;
        }
        name[pg] = name_terms[p->rows[p->first[pg]]];
        for (const auto& t : name[pg]) name_length[pg] += t.count;
      }
      p->text = bm25_postings(text, length, term_numbers.size());
      p->names = bm25_postings(name, name_length, term_numbers.size());
    }
    if (hubs && pages > 1) {
      hub_measures(*p, *centre, settings.hub_neighbours, settings.hub_by_page);
      p->hub_neighbours = settings.hub_neighbours;
      p->hub_by_page = settings.hub_by_page;
    }
    pages_cache = std::move(p);
    return *pages_cache;
  }

  // A cross-domain similarity local scaling of the model's score: each
  // document's mean cosine (about the namespace's mean) with its `k`
  // nearest documents of other pages, among an even sample of at most
  // kHubReference documents (fewer in a large namespace); by page, each
  // page's mean best score for the `k` documents of other pages it is
  // nearest to. A document or page near many others (a page that talks
  // about everything) then counts for less.
  static constexpr std::size_t kHubReference = 2048;
  void hub_measures(PageIndex& p, const Centre& c, std::size_t k, bool by_page) const {
    const std::size_t n = size();
    // At most kHubScores scores in all (64 MiB), whatever the namespace's size.
    constexpr std::size_t kHubScores = std::size_t{1} << 24;
    const std::size_t most = std::clamp<std::size_t>(kHubScores / std::max<std::size_t>(n, 1), 1, kHubReference);
    const std::size_t stride = std::max<std::size_t>(1, (n + most - 1) / most);
    std::vector<std::uint32_t> reference;
    for (std::size_t row = 0; row < n; row += stride) reference.push_back(static_cast<std::uint32_t>(row));
    // The reference documents' unit vectors about the mean, as columns of
    // one query each: dots() scores every document against one of them.
    std::vector<float> scores(reference.size() * n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, reference.size(), 8), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<float> q(dims);
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        const std::uint32_t ref = reference[i];
        const float d2 = 1.0f - 2.0f * c.dot_mean[ref] + c.mean_sq;
        const float inv = d2 > 1e-12f ? 1.0f / std::sqrt(d2) : 0.0f;
        for (std::size_t j = 0; j < dims; ++j) {
          const float x = quantised ? static_cast<float>(codes[ref * dims + j]) * scales[ref] : columns[j][ref];
          q[j] = (x * inv_norm[ref] - c.mean[j]) * inv;
        }
        float q_mean = 0;
        for (std::size_t j = 0; j < dims; ++j) q_mean += q[j] * c.mean[j];
        float* out = scores.data() + i * n;
        dots(q.data(), 0, n, out);
        for (std::size_t row = 0; row < n; ++row) {
          const float d2r = 1.0f - 2.0f * c.dot_mean[row] + c.mean_sq;
          out[row] = d2r > 1e-12f ? (out[row] * inv_norm[row] - q_mean) / std::sqrt(d2r) : 0.0f;
        }
      }
    });
    // The mean of the best `k` of `near`, 0 for none.
    auto top_mean = [k](std::vector<float>& near) {
      const std::size_t take = std::min(k, near.size());
      if (take == 0) return 0.0f;
      std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(take), near.end(), std::greater<>());
      float sum = 0;
      for (std::size_t i = 0; i < take; ++i) sum += near[i];
      return sum / static_cast<float>(take);
    };
    if (by_page) {
      const std::size_t pages = p.size();
      p.page_hub.assign(pages, 0.0f);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pages, 4), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<float> near;
        for (std::size_t pg = r.begin(); pg < r.end(); ++pg) {
          near.clear();
          for (std::size_t i = 0; i < reference.size(); ++i) {
            if (p.page_of[reference[i]] == pg) continue;
            float best = -std::numeric_limits<float>::infinity();
            for (std::uint32_t at = p.first[pg]; at < p.first[pg + 1]; ++at) best = std::max(best, scores[i * n + p.rows[at]]);
            near.push_back(best);
          }
          p.page_hub[pg] = top_mean(near);
        }
      });
      return;
    }
    p.row_hub.assign(n, 0.0f);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<float> near;
      for (std::size_t row = r.begin(); row < r.end(); ++row) {
        near.clear();
        for (std::size_t i = 0; i < reference.size(); ++i) {
          if (p.page_of[reference[i]] != p.page_of[row]) near.push_back(scores[i * n + row]);
        }
        p.row_hub[row] = top_mean(near);
      }
    });
  }

  // Only for float columns: quantised rows are read back from the database.
  std::vector<float> row_vector(std::size_t row) const {
    std::vector<float> v(dims);
    for (std::size_t j = 0; j < dims; ++j) v[j] = columns[j][row];
    return v;
  }
};

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS namespaces(
  name TEXT PRIMARY KEY NOT NULL,
  dims INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS documents(
  namespace TEXT NOT NULL,
  id TEXT NOT NULL,
  text TEXT NOT NULL,
  metadata TEXT,
  vector BLOB NOT NULL,
  PRIMARY KEY(namespace, id)
);
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kv(
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(namespace, key)
) WITHOUT ROWID;
)sql";

// y += a * x, the inner loop of every search.
void axpy(float* __restrict y, const float* __restrict x, float a, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 va = _mm_set1_ps(a);
  for (; i + 16 <= n; i += 16) {
    __m128 y0 = _mm_loadu_ps(y + i), y1 = _mm_loadu_ps(y + i + 4);
    __m128 y2 = _mm_loadu_ps(y + i + 8), y3 = _mm_loadu_ps(y + i + 12);
    y0 = _mm_add_ps(y0, _mm_mul_ps(va, _mm_loadu_ps(x + i)));
    y1 = _mm_add_ps(y1, _mm_mul_ps(va, _mm_loadu_ps(x + i + 4)));
    y2 = _mm_add_ps(y2, _mm_mul_ps(va, _mm_loadu_ps(x + i + 8)));
    y3 = _mm_add_ps(y3, _mm_mul_ps(va, _mm_loadu_ps(x + i + 12)));
    _mm_storeu_ps(y + i, y0);
    _mm_storeu_ps(y + i + 4, y1);
    _mm_storeu_ps(y + i + 8, y2);
    _mm_storeu_ps(y + i + 12, y3);
  }
#endif
  for (; i < n; ++i) y[i] += a * x[i];
}

// Eight floats, and eight int8 codes, at any address.
typedef float f8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef std::int8_t c8 __attribute__((vector_size(8), aligned(1), may_alias));

// q · codes; four sums of eight lanes keep the adds independent.
__attribute__((target_clones("arch=x86-64-v3", "default")))
float dot_codes(const std::int8_t* __restrict codes, const float* __restrict q, std::size_t n) {
  f8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    a0 += __builtin_convertvector(*reinterpret_cast<const c8*>(codes + j), f8) * *reinterpret_cast<const f8*>(q + j);
    a1 += __builtin_convertvector(*reinterpret_cast<const c8*>(codes + j + 8), f8) *
          *reinterpret_cast<const f8*>(q + j + 8);
    a2 += __builtin_convertvector(*reinterpret_cast<const c8*>(codes + j + 16), f8) *
          *reinterpret_cast<const f8*>(q + j + 16);
    a3 += __builtin_convertvector(*reinterpret_cast<const c8*>(codes + j + 24), f8) *
          *reinterpret_cast<const f8*>(q + j + 24);
  }
  const f8 a = (a0 + a1) + (a2 + a3);
  float s = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  for (; j < n; ++j) s += q[j] * static_cast<float>(codes[j]);
  return s;
}

// A filter value matches a string member by equality, and a number or
// boolean member by its JSON text ("3" matches 3).
bool matches(const json::Value& metadata, const std::map<std::string, std::string>& filters) {
  if (filters.empty()) return true;
  if (!metadata.is_object()) return false;
  for (const auto& [key, want] : filters) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return false;
    if (it->is_string()) {
      if (it->get_ref<const std::string&>() != want) return false;
    } else if (it->is_number() || it->is_boolean()) {
      if (json::dump(*it) != want) return false;
    } else {
      return false;
    }
  }
  return true;
}

StoreError storage_error(std::string_view what, const std::string& text) {
  return StoreError::storage(std::string(what) + ": " + text);
}

// The database's text error as the store's.
template <class T>
Result<T, StoreError> db(Result<T, std::string> r, std::string_view what) {
  if (!r.ok()) return Err{storage_error(what, r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// One transaction; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(SqliteDb& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Result<void, StoreError> begin() {
    auto r = db_.exec("BEGIN IMMEDIATE");
    if (!r.ok()) return Err{storage_error("begin", r.error())};
    open_ = true;
    return {};
  }
  Result<void, StoreError> commit() {
    auto r = db_.exec("COMMIT");
    if (!r.ok()) return Err{storage_error("commit", r.error())};
    open_ = false;
    return {};
  }

 private:
  SqliteDb& db_;
  bool open_ = false;
};

// The store holds every indexed text and key-value record: its folder is
// 0700 and the database 0600 whatever the umask, also when an earlier run
// left them wider. SQLite gives the -wal and -shm files the database's own
// mode, so the database is made first, empty, at 0600.
Result<void, std::string> make_private_store_files(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& db_path) {
  const auto failed = [](const std::filesystem::path& p, const core::IoError& e) {
    return Err{p.string() + ": " + e.message};
  };
  if (auto made = core::create_private_dirs(data_dir); !made.ok()) return failed(data_dir, made.error());
  if (auto r = core::restrict_to_owner(data_dir); !r.ok()) return failed(data_dir, r.error());
  core::UniqueFd fd(::open(db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(db_path, core::io_error_from_errno(errno));
  fd.reset();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path file = db_path.string() + suffix;
    if (auto r = core::restrict_to_owner(file); !r.ok()) return failed(file, r.error());
  }
  return {};
}

}  // namespace

EmbedderStore::EmbedderStore(std::filesystem::path db_path, SqliteDb db, TextEmbedder embedder)
    : db_path_(std::move(db_path)), db_(std::move(db)), embedder_(std::move(embedder)) {}

EmbedderStore::~EmbedderStore() = default;

Result<std::unique_ptr<EmbedderStore>, StoreError> EmbedderStore::open(
    const std::filesystem::path& data_dir, TextEmbedder embedder) {
  const auto path = data_dir / "embedder.sqlite3";
  if (auto made = make_private_store_files(data_dir, path); !made.ok())
    return Err{StoreError::storage(made.error())};
  auto db = SqliteDb::open(path.string());
  if (!db.ok()) return Err{StoreError::storage(db.error())};
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    auto r = db->exec(sql);
    if (!r.ok()) return Err{storage_error(path.string(), r.error())};
  }
  std::unique_ptr<EmbedderStore> store(new EmbedderStore(path, std::move(db).value(), std::move(embedder)));
  auto loaded = store->load();
  if (!loaded.ok()) return Err{std::move(loaded).error()};
  auto current = store->reembed_if_model_changed();
  if (!current.ok()) return Err{std::move(current).error()};
  return store;
}

Result<void, StoreError> EmbedderStore::load() {
  ORVO_ASSIGN_OR_RETURN(auto names, db(SqliteStmt::prepare(db_, "SELECT name FROM namespaces"), "load"));
  for (;;) {
    ORVO_ASSIGN_OR_RETURN(bool row, db(names.step(), "load namespaces"));
    if (!row) break;
    namespaces_.emplace(std::string(names.column_text(0)), new_namespace());
  }

  ORVO_ASSIGN_OR_RETURN(
      auto docs, db(SqliteStmt::prepare(
                        db_, "SELECT namespace, id, text, metadata, vector FROM documents ORDER BY rowid"),
                    "load"));
  for (;;) {
    ORVO_ASSIGN_OR_RETURN(bool row, db(docs.step(), "load documents"));
    if (!row) break;
    auto it = namespaces_.find(docs.column_text(0));
    if (it == namespaces_.end()) {
      it = namespaces_.emplace(std::string(docs.column_text(0)), new_namespace()).first;
    }
    NewDocument doc;
    doc.id = std::string(docs.column_text(1));
    doc.text = std::string(docs.column_text(2));
    if (!docs.column_is_null(3)) {
      auto md = json::parse(docs.column_text(3));
      if (md.ok()) doc.metadata = std::move(md).value();
    }
    auto blob = docs.column_blob(4);
    doc.vector.resize(blob.size() / sizeof(float));
    if (!blob.empty()) std::memcpy(doc.vector.data(), blob.data(), doc.vector.size() * sizeof(float));
    Namespace& ns = *it->second;
    // A row of another length than its namespace's cannot be searched with
    // the others; it is skipped rather than corrupting the columns.
    if (doc.vector.empty() || (ns.dims != 0 && doc.vector.size() != ns.dims)) continue;
    ns.put(std::move(doc));
  }

  ORVO_ASSIGN_OR_RETURN(auto kv, db(SqliteStmt::prepare(db_, "SELECT namespace, key, value FROM kv"), "load"));
  for (;;) {
    ORVO_ASSIGN_OR_RETURN(bool row, db(kv.step(), "load records"));
    if (!row) break;
    auto it = namespaces_.find(kv.column_text(0));
    if (it == namespaces_.end()) {
      it = namespaces_.emplace(std::string(kv.column_text(0)), new_namespace()).first;
    }
    it->second->kv.emplace(std::string(kv.column_text(1)), std::string(kv.column_text(2)));
  }
  total_docs_ = 0;
  for (const auto& [name, ns] : namespaces_) total_docs_ += ns->size();
  return {};
}

Result<void, StoreError> EmbedderStore::reembed_if_model_changed() {
  // A database from before the model was recorded holds lexical vectors.
  std::string stored(kLexicalModelId);
  {
    ORVO_ASSIGN_OR_RETURN(auto st, db(SqliteStmt::prepare(db_, "SELECT value FROM meta WHERE key = 'model'"), "model"));
    ORVO_ASSIGN_OR_RETURN(bool row, db(st.step(), "model"));
    if (row) stored = std::string(st.column_text(0));
  }
  auto record = [&]() -> Result<void, StoreError> {
    ORVO_ASSIGN_OR_RETURN(
        auto st, db(SqliteStmt::prepare(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('model', ?1)"), "model"));
    return db(st.bind(1, embedder_.model_id).run(), "model");
  };
  if (stored == embedder_.model_id) return {};
  if (total_docs_ == 0) return record();

  // Every document with a text gets the new model's vector; one without
  // (a caller's own vector) cannot be compared with the new ones and goes.
  Transaction tx(db_);
  ORVO_TRY(tx.begin());
  ORVO_ASSIGN_OR_RETURN(
      auto update, db(SqliteStmt::prepare(db_, "UPDATE documents SET vector = ?3 WHERE namespace = ?1 AND id = ?2"),
                      "re-embed"));
  ORVO_ASSIGN_OR_RETURN(
      auto drop, db(SqliteStmt::prepare(db_, "DELETE FROM documents WHERE namespace = ?1 AND id = ?2"), "re-embed"));
  for (auto& [name, old] : namespaces_) {
    auto fresh = new_namespace();
    fresh->kv = std::move(old->kv);
    std::vector<std::string_view> texts;
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < old->size(); ++r) {
      if (old->texts[r].empty()) {
        ORVO_TRY(db(drop.bind(1, name).bind(2, old->ids[r]).run(), "re-embed"));
        continue;
      }
      texts.push_back(old->texts[r]);
      rows.push_back(r);
    }
    auto vectors = embedder_.embed_many(texts);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t r = rows[i];
      update.bind(1, name).bind(2, old->ids[r]).bind_blob(3, vectors[i].data(), vectors[i].size() * sizeof(float));
      ORVO_TRY(db(update.run(), "re-embed"));
      fresh->put(NewDocument{old->ids[r], old->texts[r], old->metadata[r], std::move(vectors[i])});
    }
    reembedded_ += rows.size();
    old = std::move(fresh);
  }
  ORVO_TRY(record());
  ORVO_TRY(tx.commit());
  total_docs_ = 0;
  for (const auto& [name, ns] : namespaces_) total_docs_ += ns->size();
  return {};
}

std::unique_ptr<EmbedderStore::Namespace> EmbedderStore::new_namespace() const {
  auto ns = std::make_unique<Namespace>();
  ns->with_lexical = embedder_.with_lexical;
  ns->quantised = embedder_.quantise_vectors;
  return ns;
}

Result<bool, StoreError> EmbedderStore::ensure_namespace_locked(std::string_view name) {
  if (namespaces_.find(name) != namespaces_.end()) return false;
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(db_, "INSERT OR IGNORE INTO namespaces(name) VALUES(?1)"),
                  "create namespace"));
  ORVO_TRY(db(st.bind(1, name).run(), "create namespace"));
  namespaces_.emplace(std::string(name), new_namespace());
  return true;
}

Result<bool, StoreError> EmbedderStore::create_namespace(std::string_view name) {
  std::unique_lock lock(mu_);
  return ensure_namespace_locked(name);
}

bool EmbedderStore::has_namespace(std::string_view name) const {
  std::shared_lock lock(mu_);
  return namespaces_.find(name) != namespaces_.end();
}

std::vector<std::pair<std::string, std::uint64_t>> EmbedderStore::list_namespaces() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(namespaces_.size());
  for (const auto& [name, ns] : namespaces_) out.emplace_back(name, ns->size());
  return out;
}

Result<AddCounts, StoreError> EmbedderStore::add_documents(std::string_view ns_name,
                                                          std::vector<NewDocument> docs) {
  std::unique_lock lock(mu_);
  auto existing = namespaces_.find(ns_name);
  std::size_t dims = existing != namespaces_.end() ? existing->second->dims : 0;
  for (const auto& d : docs) {
    if (d.vector.empty()) return Err{StoreError::invalid("document '" + d.id + "' has an empty vector")};
    if (dims == 0) dims = d.vector.size();
    if (d.vector.size() != dims) {
      return Err{StoreError::invalid("document '" + d.id + "' has " + std::to_string(d.vector.size()) +
                                     " dimensions; namespace '" + std::string(ns_name) + "' holds " +
                                     std::to_string(dims))};
    }
  }

  Transaction tx(db_);
  ORVO_TRY(tx.begin());
  ORVO_ASSIGN_OR_RETURN(
      auto ns_stmt, db(SqliteStmt::prepare(db_, "INSERT OR IGNORE INTO namespaces(name) VALUES(?1)"),
                       "add documents"));
  ORVO_TRY(db(ns_stmt.bind(1, ns_name).run(), "add documents"));
  ORVO_ASSIGN_OR_RETURN(
      auto doc_stmt,
      db(SqliteStmt::prepare(db_,
                             "INSERT OR REPLACE INTO documents(namespace, id, text, metadata, vector) "
                             "VALUES(?1, ?2, ?3, ?4, ?5)"),
         "add documents"));
  for (const auto& d : docs) {
    doc_stmt.bind(1, ns_name).bind(2, d.id).bind(3, d.text);
    if (d.metadata.is_null()) {
      doc_stmt.bind_null(4);
    } else {
      doc_stmt.bind(4, json::dump(d.metadata));
    }
    doc_stmt.bind_blob(5, d.vector.data(), d.vector.size() * sizeof(float));
    ORVO_TRY(db(doc_stmt.run(), "add documents"));
  }
  ORVO_TRY(tx.commit());

  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) it = namespaces_.emplace(std::string(ns_name), new_namespace()).first;
  Namespace& ns = *it->second;
  const std::size_t before = ns.size();
  const auto added = static_cast<std::int64_t>(docs.size());
  for (auto& d : docs) ns.put(std::move(d));
  total_docs_ += ns.size() - before;
  return AddCounts{added, static_cast<std::int64_t>(ns.size())};
}

Result<StoredDocument, StoreError> EmbedderStore::get_document(std::string_view ns_name,
                                                              std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return Err{StoreError::not_found("Namespace not found: " + std::string(ns_name))};
  const Namespace& ns = *it->second;
  auto row = ns.row_of.find(std::string(id));
  if (row == ns.row_of.end()) {
    return Err{StoreError::not_found("Vector not found: '" + std::string(id) + "' in namespace '" +
                                     std::string(ns_name) + "'")};
  }
  const std::size_t r = row->second;
  if (!ns.quantised) return StoredDocument{ns.ids[r], ns.texts[r], ns.metadata[r], ns.row_vector(r)};
  // Memory holds the codes; the caller gets the vector as it was given.
  std::lock_guard db_lock(read_mu_);
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(db_, "SELECT vector FROM documents WHERE namespace = ?1 AND id = ?2"), "get"));
  ORVO_ASSIGN_OR_RETURN(bool found, db(st.bind(1, ns_name).bind(2, id).step(), "get"));
  if (!found) return Err{StoreError::storage("get: document '" + std::string(id) + "' is not in the database")};
  const auto blob = st.column_blob(0);
  std::vector<float> vector(blob.size() / sizeof(float));
  if (!vector.empty()) std::memcpy(vector.data(), blob.data(), vector.size() * sizeof(float));
  return StoredDocument{ns.ids[r], ns.texts[r], ns.metadata[r], std::move(vector)};
}

// The `top_k` best-scoring documents that match the filters, best first;
// equal scores keep the earlier document.
std::vector<SearchHit> EmbedderStore::best_hits(const Namespace& ns, const std::vector<float>& scores,
                                                std::size_t top_k,
                                                const std::map<std::string, std::string>& filters) {
  using Entry = std::pair<float, std::size_t>;
  auto worse = [](const Entry& a, const Entry& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(worse)> best(worse);
  const std::size_t n = ns.size();
  const std::size_t k = std::min(top_k, n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = scores[i];
    if (best.size() == k && !(s > best.top().first)) continue;
    if (!matches(ns.metadata[i], filters)) continue;
    best.emplace(s, i);
    if (best.size() > k) best.pop();
  }
  std::vector<SearchHit> hits(best.size());
  for (std::size_t i = best.size(); i-- > 0;) {
    const auto [s, row] = best.top();
    best.pop();
    hits[i] = SearchHit{ns.ids[row], json::f32_as_written(s), ns.texts[row], ns.metadata[row]};
  }
  return hits;
}

Result<const EmbedderStore::Namespace*, StoreError> EmbedderStore::query_namespace(std::string_view name,
                                                                                 std::size_t dims,
                                                                                 std::size_t top_k) const {
  auto it = namespaces_.find(name);
  if (it == namespaces_.end()) return Err{StoreError::not_found("Namespace not found: " + std::string(name))};
  const Namespace& ns = *it->second;
  if (ns.size() == 0 || top_k == 0) return static_cast<const Namespace*>(nullptr);
  if (ns.dims != dims) {
    return Err{StoreError::invalid("namespace '" + std::string(name) + "' holds vectors of " +
                                   std::to_string(ns.dims) + " dimensions; text queries have " +
                                   std::to_string(dims))};
  }
  return &ns;
}

Result<std::vector<SearchHit>, StoreError> EmbedderStore::search(
    std::string_view ns_name, const std::vector<LexicalFeature>& query, std::size_t dimensions,
    std::size_t top_k, const std::map<std::string, std::string>& filters) const {
  std::shared_lock lock(mu_);
  ORVO_ASSIGN_OR_RETURN(const Namespace* found, query_namespace(ns_name, dimensions, query.empty() ? 0 : top_k));
  if (found == nullptr) return std::vector<SearchHit>{};
  const Namespace& ns = *found;
  const std::size_t n = ns.size();

  std::vector<float> q(ns.dims, 0.0f);
  for (const auto& f : query) {
    if (f.index < ns.dims) q[f.index] += f.weight;
  }
  thread_local std::vector<float> scores;
  scores.resize(n);
  float* out = scores.data();
  for_row_chunks(n, [&](std::size_t lo, std::size_t hi) {
    ns.dots(q.data(), lo, hi, out + lo);
    for (std::size_t i = lo; i < hi; ++i) out[i] *= ns.inv_norm[i];
  });
  return best_hits(ns, scores, top_k, filters);
}

namespace {

// out[target] += each query term's BM25 share for the targets of its
// postings (`first` by term number into `targets` and their saturated
// `weights`), with the inverse frequency over `population` targets: a word
// that few hold counts for more than one that most hold.
void add_bm25(const std::vector<LexicalTerm>& query, const TermNumbers& numbers, const std::vector<std::uint32_t>& first,
              const std::vector<std::uint32_t>& targets, const std::vector<float>& weights, std::size_t population,
              float* out) {
  for (const auto& t : query) {
    const auto found = numbers.find(t.hash);
    if (!found || *found + 1 >= first.size()) continue;
    const std::uint32_t term = *found;
    const double df = first[term + 1] - first[term];
    const double idf = std::log(1.0 + (static_cast<double>(population) - df + 0.5) / (df + 0.5));
    const float w = (t.pair ? kPairWeight : 1.0f) * t.count * static_cast<float>(idf);
    for (std::uint32_t k = first[term]; k < first[term + 1]; ++k) out[targets[k]] += w * weights[k];
  }
}

// 1/(offset + rank) for the best `depth` of `scores` (rank 1 first), 0 for
// the rest: what one ranking gives a document in a rank fusion.
void add_rank_scores(const std::vector<float>& scores, std::size_t depth, float offset, std::vector<float>& fused) {
  std::vector<std::uint32_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  depth = std::min(depth, order.size());
  auto better = [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(depth), order.end(), better);
  for (std::size_t r = 0; r < depth; ++r) {
    if (scores[order[r]] <= 0) break;
    fused[order[r]] += 1.0f / (offset + static_cast<float>(r + 1));
  }
}

}  // namespace

// model = (1 - w) * z(model) + w * z(lexical), each z over the documents
// that pass the filters; a score that does not vary there (one document, or
// no word shared) counts 0 for all.
void EmbedderStore::z_score_fuse(const Namespace& ns, const std::vector<float>& lexical, float lexical_weight,
                                 const std::map<std::string, std::string>& filters, std::vector<float>& model) {
  const std::size_t n = ns.size();
  double sum[2] = {0, 0}, sq[2] = {0, 0};
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!filters.empty() && !matches(ns.metadata[i], filters)) continue;
    ++count;
    sum[0] += model[i];
    sq[0] += static_cast<double>(model[i]) * model[i];
    sum[1] += lexical[i];
    sq[1] += static_cast<double>(lexical[i]) * lexical[i];
  }
  float mean[2] = {0, 0}, scale[2] = {0, 0};
  for (int s = 0; s < 2 && count > 0; ++s) {
    const double m = sum[s] / static_cast<double>(count);
    const double var = sq[s] / static_cast<double>(count) - m * m;
    mean[s] = static_cast<float>(m);
    // Rounding leaves a constant score a variance of about 1e-16 at most.
    if (var > 1e-12) scale[s] = static_cast<float>((s == 0 ? 1.0 - lexical_weight : lexical_weight) / std::sqrt(var));
  }
  float* const out = model.data();
  const float* const lex = lexical.data();
  for_row_chunks(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = (out[i] - mean[0]) * scale[0] + (lex[i] - mean[1]) * scale[1];
  });
}

Result<std::vector<SearchHit>, StoreError> EmbedderStore::search_text(
    std::string_view ns_name, std::string_view query, std::size_t top_k,
    const std::map<std::string, std::string>& filters, QueryWork* work) const {
  const std::string_view question = leading_words(query, kQueryWords, kQueryBytes);
  const auto lexical_query =
      (embedder_.skip_function_words ? lexical_question_terms(question) : lexical_terms(question)).terms;
  const Fusion& f = embedder_.fusion;
  // The lexical score alone needs no model score at all.
  const bool model_counts = !(f.kind == Fusion::Kind::Weighted && f.lexical_weight >= 1.0f);
  // The model runs before the lock: it is the slow part, and needs no store.
  QueryVector model_query;
  if (!embedder_.folded) model_query = embedder_.query_vector(question);
  if (work != nullptr) *work = QueryWork{model_query.chunks, lexical_query.size(), question.size() < query.size()};

  std::shared_lock lock(mu_);
  ORVO_ASSIGN_OR_RETURN(const Namespace* found, query_namespace(ns_name, embedder_.dimensions, top_k));
  if (found == nullptr) return std::vector<SearchHit>{};
  const Namespace& ns = *found;
  const std::size_t n = ns.size();
  double query_norm = 0;
  for (float v : model_query.vector) query_norm += static_cast<double>(v) * v;
  if (query_norm == 0 && lexical_query.empty()) return std::vector<SearchHit>{};

  // Per-thread buffers: a query touches every document, and three arrays
  // of the namespace's size need not be allocated for each one.
  thread_local std::vector<float> model;
  model.assign(n, 0.0f);
  // The pool's threads fill chunks of this thread's buffer.
  float* const model_scores = model.data();
  if (embedder_.folded && model_counts) {
    // The folded vectors' cosine: only the query's non-zero dimensions.
    std::vector<float> q(ns.dims, 0.0f);
    for (const auto& feature : lexical_sparse_embedding(question, ns.dims)) q[feature.index] += feature.weight;
    for_row_chunks(n, [&](std::size_t lo, std::size_t hi) {
      ns.dots(q.data(), lo, hi, model_scores + lo);
      for (std::size_t i = lo; i < hi; ++i) model_scores[i] *= ns.inv_norm[i];
    });
  } else if (!embedder_.folded) {
    // Cosine about the namespace's mean vector: embeddings crowd in one
    // direction, and a passage near that mean (short, generic) would
    // otherwise come close to every question.
    const auto& c = ns.centre();
    std::vector<float> q(ns.dims);
    double qq = 0;
    for (std::size_t j = 0; j < ns.dims; ++j) {
      q[j] = static_cast<float>(model_query.vector[j] * (query_norm > 0 ? 1.0 / std::sqrt(query_norm) : 0.0) - c.mean[j]);
      qq += static_cast<double>(q[j]) * q[j];
    }
    double q_mean = 0;
    for (std::size_t j = 0; j < ns.dims; ++j) q_mean += static_cast<double>(q[j]) * c.mean[j];
    const float inv_q = qq > 0 ? static_cast<float>(1.0 / std::sqrt(qq)) : 0.0f;
    for_row_chunks(n, [&](std::size_t lo, std::size_t hi) {
      float* m = model_scores;
      ns.dots(q.data(), lo, hi, m + lo);
      for (std::size_t i = lo; i < hi; ++i) {
        const float d2 = 1.0f - 2.0f * c.dot_mean[i] + c.mean_sq;
        m[i] = d2 > 1e-12f ? (m[i] * ns.inv_norm[i] - static_cast<float>(q_mean)) * inv_q / std::sqrt(d2) : 0.0f;
      }
    });
  }
  // Page ranking needs the pages' model scores before the fusion below
  // replaces the model's.
  const PageRanking& pr = embedder_.pages;
  const PageIndex* pages = nullptr;
  thread_local std::vector<char> pass;
  thread_local std::vector<float> page_model;
  if (pr.enabled) {
    pages = &ns.pages(pr, embedder_.folded ? nullptr : &ns.centre());
    if (!pages->named) pages = nullptr;
  }
  if (pages != nullptr) {
    pass.assign(filters.empty() ? 0 : n, 1);
    for (std::size_t i = 0; i < pass.size(); ++i) pass[i] = matches(ns.metadata[i], filters);
    if (!pages->row_hub.empty()) {
      for (std::size_t i = 0; i < n; ++i) model_scores[i] -= pr.hub_weight * pages->row_hub[i];
    }
    best_of_pages(*pages, model, pass, pr.best, page_model);
    for (std::size_t pg = 0; pg < pages->page_hub.size(); ++pg) page_model[pg] -= pr.hub_weight * pages->page_hub[pg];
  }
  // The lexical score of every document: a question has a few terms, and
  // only the documents that share one get more than 0.
  thread_local std::vector<float> lexical;
  lexical.assign(n, 0.0f);
  if (!lexical_query.empty()) {
    const auto& p = ns.postings();
    add_bm25(lexical_query, ns.term_numbers, p.first, p.rows, p.weights, n, lexical.data());
  }
  const auto finish = [&](const std::vector<float>& scores) {
    if (pages == nullptr) return best_hits(ns, scores, top_k, filters);
    thread_local std::vector<float> page_lexical;
    if (pr.fuse_first) {
      // The documents' fused scores are the page's model score; no lexical one beside.
      best_of_pages(*pages, scores, pass, pr.best, page_model);
      page_lexical.assign(pages->size(), 0.0f);
      PageRanking fused = pr;
      fused.lexical_weight = 0;
      return page_hits(ns, *pages, fused, lexical_query, pass, page_model, page_lexical, scores, top_k);
    }
    if (pr.page_text && pages->texts) {
      page_lexical.assign(pages->size(), 0.0f);
      add_bm25(lexical_query, ns.term_numbers, pages->text.first, pages->text.rows, pages->text.weights,
               pages->size(), page_lexical.data());
    } else {
      best_of_pages(*pages, lexical, pass, pr.best, page_lexical);
    }
    return page_hits(ns, *pages, pr, lexical_query, pass, page_model, page_lexical, scores, top_k);
  };
  if (f.kind == Fusion::Kind::Weighted) {
    // The weighted sum needs no other array: it is made in place.
    const float* const lexical_scores = lexical.data();
    for_row_chunks(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        model_scores[i] = (1.0f - f.lexical_weight) * model_scores[i] + f.lexical_weight * lexical_scores[i];
      }
    });
    return finish(model);
  }
  if (f.kind == Fusion::Kind::ZScores) {
    z_score_fuse(ns, lexical, f.lexical_weight, filters, model);
    return finish(model);
  }
  thread_local std::vector<float> fused;
  fused.assign(n, 0.0f);
  // Deep enough that a filtered search still finds its documents ranked.
  const std::size_t depth = std::max<std::size_t>(top_k * 20, 1000);
  add_rank_scores(model, depth, f.rank_offset, fused);
  add_rank_scores(lexical, depth, f.rank_offset, fused);
  return finish(fused);
}

// out[page] = the mean of the best `best` model scores of the page's
// documents that pass (all when `pass` is empty); -infinity for a page with
// none.
void EmbedderStore::best_of_pages(const PageIndex& pages, const std::vector<float>& model,
                                  const std::vector<char>& pass, std::size_t best, std::vector<float>& out) {
  constexpr std::size_t kMostBest = 8;
  best = std::clamp<std::size_t>(best, 1, kMostBest);
  out.assign(pages.size(), -std::numeric_limits<float>::infinity());
  float* const result = out.data();
  for_row_chunks(pages.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t pg = lo; pg < hi; ++pg) {
      // The best scores so far, best first.
      float top[kMostBest];
      std::size_t held = 0;
      for (std::uint32_t k = pages.first[pg]; k < pages.first[pg + 1]; ++k) {
        const std::uint32_t row = pages.rows[k];
        if (!pass.empty() && !pass[row]) continue;
        const float v = model[row];
        if (held == best && !(v > top[best - 1])) continue;
        std::size_t at = held < best ? held++ : best - 1;
        while (at > 0 && top[at - 1] < v) {
          top[at] = top[at - 1];
          --at;
        }
        top[at] = v;
      }
      if (held == 0) continue;
      float sum = 0;
      for (std::size_t i = 0; i < held; ++i) sum += top[i];
      result[pg] = sum / static_cast<float>(held);
    }
  });
}

// Pages by (1 - w) z(model) + w z(lexical) + name_weight z(name), each z
// over the pages that have a document passing the filters; each page gives
// its best `per_page` documents by `scores`, every hit with its page's
// score, until `top_k` hits.
std::vector<SearchHit> EmbedderStore::page_hits(const Namespace& ns, const PageIndex& pages, const PageRanking& pr,
                                                const std::vector<LexicalTerm>& query, const std::vector<char>& pass,
                                                const std::vector<float>& page_model,
                                                const std::vector<float>& page_lexical,
                                                const std::vector<float>& scores, std::size_t top_k) {
  const std::size_t count = pages.size();
  thread_local std::vector<float> page_name;
  page_name.assign(count, 0.0f);
  if (pr.name_weight > 0 && pages.texts) {
    add_bm25(query, ns.term_numbers, pages.names.first, pages.names.rows, pages.names.weights, count, page_name.data());
  }
  const std::vector<float>* parts[3] = {&page_model, &page_lexical, &page_name};
  const float weights[3] = {1.0f - pr.lexical_weight, pr.lexical_weight, pr.name_weight};
  thread_local std::vector<std::uint32_t> live;
  live.clear();
  double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
  for (std::size_t pg = 0; pg < count; ++pg) {
    if (page_model[pg] == -std::numeric_limits<float>::infinity()) continue;
    live.push_back(static_cast<std::uint32_t>(pg));
    for (int s = 0; s < 3; ++s) {
      const double v = (*parts[s])[pg];
      sum[s] += v;
      sq[s] += v * v;
    }
  }
  float mean[3] = {0, 0, 0}, scale[3] = {0, 0, 0};
  for (int s = 0; s < 3 && !live.empty(); ++s) {
    const double m = sum[s] / static_cast<double>(live.size());
    const double var = sq[s] / static_cast<double>(live.size()) - m * m;
    mean[s] = static_cast<float>(m);
    // Rounding leaves a constant score a variance of about 1e-16 at most.
    if (var > 1e-12) scale[s] = static_cast<float>(weights[s] / std::sqrt(var));
  }
  thread_local std::vector<float> page_score;
  page_score.assign(count, 0.0f);
  for (std::uint32_t pg : live) {
    for (int s = 0; s < 3; ++s) page_score[pg] += ((*parts[s])[pg] - mean[s]) * scale[s];
  }
  // Each page gives at least one hit: the best `top_k` pages are all an
  // answer can show.
  const auto shown = live.begin() + static_cast<std::ptrdiff_t>(std::min(top_k, live.size()));
  std::partial_sort(live.begin(), shown, live.end(), [&](std::uint32_t a, std::uint32_t b) {
    return page_score[a] > page_score[b] || (page_score[a] == page_score[b] && a < b);
  });
  live.erase(shown, live.end());
  std::vector<SearchHit> hits;
  std::vector<std::uint32_t> rows;
  const std::size_t per_page = std::max<std::size_t>(pr.per_page, 1);
  for (std::uint32_t pg : live) {
    if (hits.size() >= top_k) break;
    rows.clear();
    for (std::uint32_t k = pages.first[pg]; k < pages.first[pg + 1]; ++k) {
      if (pass.empty() || pass[pages.rows[k]]) rows.push_back(pages.rows[k]);
    }
    const std::size_t take = std::min({per_page, rows.size(), top_k - hits.size()});
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(take), rows.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
    for (std::size_t i = 0; i < take; ++i) {
      const std::uint32_t row = rows[i];
      hits.push_back(SearchHit{ns.ids[row], json::f32_as_written(page_score[pg]), ns.texts[row], ns.metadata[row]});
    }
  }
  return hits;
}

Result<NamespaceStats, StoreError> EmbedderStore::stats(std::string_view ns_name) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return Err{StoreError::not_found("Namespace not found: " + std::string(ns_name))};
  const Namespace& ns = *it->second;
  const std::uint64_t bytes = ns.quantised ? ns.size() * (ns.dims + sizeof(float)) : ns.size() * ns.dims * sizeof(float);
  return NamespaceStats{ns.size(), ns.dims, bytes, ns.kv.size()};
}

std::uint64_t EmbedderStore::total_documents() const {
  std::shared_lock lock(mu_);
  return total_docs_;
}

Result<void, StoreError> EmbedderStore::kv_set(std::string_view ns_name, std::string_view key,
                                               std::string_view value) {
  std::unique_lock lock(mu_);
  Transaction tx(db_);
  ORVO_TRY(tx.begin());
  ORVO_ASSIGN_OR_RETURN(
      auto ns_stmt, db(SqliteStmt::prepare(db_, "INSERT OR IGNORE INTO namespaces(name) VALUES(?1)"),
                       "kvs set"));
  ORVO_TRY(db(ns_stmt.bind(1, ns_name).run(), "kvs set"));
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(
                      db_, "INSERT OR REPLACE INTO kv(namespace, key, value) VALUES(?1, ?2, ?3)"),
                  "kvs set"));
  ORVO_TRY(db(st.bind(1, ns_name).bind(2, key).bind(3, value).run(), "kvs set"));
  ORVO_TRY(tx.commit());
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) it = namespaces_.emplace(std::string(ns_name), new_namespace()).first;
  it->second->kv.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::optional<std::string> EmbedderStore::kv_get(std::string_view ns_name, std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return std::nullopt;
  auto rec = it->second->kv.find(key);
  if (rec == it->second->kv.end()) return std::nullopt;
  return rec->second;
}

std::vector<std::string> EmbedderStore::kv_list(std::string_view ns_name, std::string_view prefix) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return keys;
  const auto& kv = it->second->kv;
  for (auto rec = kv.lower_bound(prefix); rec != kv.end(); ++rec) {
    if (rec->first.compare(0, prefix.size(), prefix) != 0) break;
    keys.push_back(rec->first);
  }
  return keys;
}

Result<bool, StoreError> EmbedderStore::kv_delete(std::string_view ns_name, std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = namespaces_.find(ns_name);
  if (it == namespaces_.end()) return false;
  auto rec = it->second->kv.find(key);
  if (rec == it->second->kv.end()) return false;
  ORVO_ASSIGN_OR_RETURN(
      auto st, db(SqliteStmt::prepare(db_, "DELETE FROM kv WHERE namespace = ?1 AND key = ?2"),
                  "kvs delete"));
  ORVO_TRY(db(st.bind(1, ns_name).bind(2, key).run(), "kvs delete"));
  it->second->kv.erase(rec);
  return true;
}

}  // namespace orvo::peers
