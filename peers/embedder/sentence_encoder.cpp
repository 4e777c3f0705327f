#include "peers/embedder/sentence_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/env/env.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/json/json.hpp"
#include "core/logger/writer.hpp"

namespace orvo::peers {

using core::Err;
namespace fs = std::filesystem;

namespace {

constexpr float kLayerNormEpsilon = 1e-6f;
constexpr float kNormFloor = 1e-12f;
constexpr std::size_t kHeads = 4;
// Shards are read at their size in one buffer (a limit makes the reader
// size it first, where growing it would copy megabytes at every doubling),
// and a file far larger than any model's is refused.
const core::ReadLimits kShardLimits{std::size_t{1} << 30, true};

// Eight floats at any float-aligned address; the compiler maps them to the
// widest registers the function is built for.
typedef float v8 __attribute__((vector_size(32), aligned(4), may_alias));

// y[r][:] = b + x[r][:] · W for `rows` rows (a multiple of 4) of `in`
// values; W is in x out, out a multiple of 16, packed by `pack_strips`.
// Four rows by sixteen columns are kept in registers while one pass goes
// down W's strip, so each weight is read once per four rows.
// Only the columns [c_begin, c_end) (multiples of 16) are made.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void dense_columns(const float* __restrict x, std::size_t rows, std::size_t in, const float* __restrict w,
                   const float* __restrict b, std::size_t out, float* __restrict y, std::size_t c_begin,
                   std::size_t c_end) {
  for (std::size_t c = c_begin; c < c_end; c += 16) {
    const v8 b0 = *reinterpret_cast<const v8*>(b + c), b1 = *reinterpret_cast<const v8*>(b + c + 8);
    for (std::size_t r = 0; r < rows; r += 4) {
      v8 a00 = b0, a01 = b1, a10 = b0, a11 = b1, a20 = b0, a21 = b1, a30 = b0, a31 = b1;
      const float* x0 = x + r * in;
      const float* x1 = x0 + in;
      const float* x2 = x1 + in;
      const float* x3 = x2 + in;
      const float* wk = w + c * in;
      for (std::size_t k = 0; k < in; ++k, wk += 16) {
        const v8 w0 = *reinterpret_cast<const v8*>(wk), w1 = *reinterpret_cast<const v8*>(wk + 8);
        a00 += x0[k] * w0;
        a01 += x0[k] * w1;
        a10 += x1[k] * w0;
        a11 += x1[k] * w1;
        a20 += x2[k] * w0;
        a21 += x2[k] * w1;
        a30 += x3[k] * w0;
        a31 += x3[k] * w1;
      }
      float* y0 = y + r * out + c;
      *reinterpret_cast<v8*>(y0) = a00;
      *reinterpret_cast<v8*>(y0 + 8) = a01;
      *reinterpret_cast<v8*>(y0 + out) = a10;
      *reinterpret_cast<v8*>(y0 + out + 8) = a11;
      *reinterpret_cast<v8*>(y0 + 2 * out) = a20;
      *reinterpret_cast<v8*>(y0 + 2 * out + 8) = a21;
      *reinterpret_cast<v8*>(y0 + 3 * out) = a30;
      *reinterpret_cast<v8*>(y0 + 3 * out + 8) = a31;
    }
  }
}

// A few rows (a search's question) read every weight for little work, and
// the model's weights do not fit one core's cache: their columns are then
// spread over the pool, each core reading its part. More rows come from
// documents, whose batches already keep every core busy.
void dense(const float* x, std::size_t rows, std::size_t in, const float* w, const float* b, std::size_t out,
           float* y) {
  constexpr std::size_t kFewRows = 32, kColumnsPerTask = 64;
  if (rows > kFewRows || out <= kColumnsPerTask) return dense_columns(x, rows, in, w, b, out, y, 0, out);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out / kColumnsPerTask + (out % kColumnsPerTask != 0), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      dense_columns(x, rows, in, w, b, out, y, r.begin() * kColumnsPerTask,
                                    std::min(out, r.end() * kColumnsPerTask));
                    });
}

void layer_norm(const float* x, std::size_t rows, std::size_t n, const float* scale, const float* bias,
                float* y) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += xr[i];
    const float mean = sum / static_cast<float>(n);
    float sq = 0;
    for (std::size_t i = 0; i < n; ++i) sq += (xr[i] - mean) * (xr[i] - mean);
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(n) + kLayerNormEpsilon);
    for (std::size_t i = 0; i < n; ++i) yr[i] = (xr[i] - mean) * (scale[i] * inv) + bias[i];
  }
}

// W (in x out, row-major) in place as its strips of sixteen columns one
// after the other, each in x 16: the dense kernel then reads a strip as one
// run, where rows of W a page or more apart would each cost a cache miss.
void pack_strips(float* w, std::size_t in, std::size_t out) {
  const std::vector<float> rows(w, w + in * out);
  for (std::size_t c = 0; c < out; c += 16) {
    for (std::size_t k = 0; k < in; ++k) std::memcpy(w + c * in + k * 16, rows.data() + k * out + c, 16 * sizeof(float));
  }
}

std::size_t round4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct Tensor {
  std::vector<std::size_t> shape;
  std::size_t offset = 0;  // in floats
  std::size_t size() const {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
  }
};

}  // namespace

struct SentenceEncoder::Weights {
  std::vector<float> data;
  struct Layer {
    std::size_t in = 0, width = 0, head = 0;
    const float *ln1_scale, *ln1_bias, *qkv, *qkv_bias, *out, *out_bias;
    const float *residual = nullptr, *residual_bias = nullptr;  // when in != width
    const float *ln2_scale, *ln2_bias, *ffn1, *ffn1_bias, *ffn2, *ffn2_bias;
    std::size_t hidden = 0;
  };
  const float* embeddings = nullptr;
  std::size_t vocabulary = 0, embed_width = 0;
  const float* inv_timescales = nullptr;
  std::size_t timescales = 0;
  Layer layers[2];
  const float *tanh_w = nullptr, *tanh_b = nullptr;
};

SentenceEncoder::SentenceEncoder(SentenceTokenizer tokenizer, std::unique_ptr<Weights> weights)
    : tokenizer_(std::move(tokenizer)), w_(std::move(weights)) {}
SentenceEncoder::~SentenceEncoder() = default;

fs::path default_model_dir() {
  if (auto dir = core::env_get("ORVO_EMBEDDER_MODEL_DIR")) return fs::path(*dir);
  fs::path cache;
  if (auto xdg = core::env_get("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    cache = *xdg;
  } else {
    cache = core::logger_home_dir() / ".cache";
  }
  return cache / "orvo" / "models" / "model-embeddings-en-0.2.0";
}

core::Result<std::unique_ptr<SentenceEncoder>, std::string> SentenceEncoder::load(const fs::path& dir) {
  auto vocab_text = core::read_file(dir / "vocab.json");
  if (!vocab_text.ok()) return Err{(dir / "vocab.json").string() + ": " + vocab_text.error().to_string()};
  ORVO_ASSIGN_OR_RETURN(auto tokenizer, SentenceTokenizer::from_vocabulary(vocab_text.value()));

  auto manifest_text = core::read_file(dir / "model.json");
  if (!manifest_text.ok()) return Err{(dir / "model.json").string() + ": " + manifest_text.error().to_string()};
  auto manifest = core::json::parse(manifest_text.value());
  if (!manifest.ok()) return Err{"model.json: " + manifest.error().to_string()};
  const auto groups = manifest.value().find("weightsManifest");
  if (groups == manifest.value().end() || !groups->is_array()) return Err{std::string("model.json: no weightsManifest")};

  auto w = std::make_unique<Weights>();
  std::map<std::string, Tensor, std::less<>> tensors;
  // Every group's shards are one byte run; weights follow each other in the
  // manifest's order. Integer constants of the graph are skipped over.
  for (const auto& g : *groups) {
    const auto paths = g.find("paths");
    const auto weights = g.find("weights");
    if (paths == g.end() || weights == g.end() || !paths->is_array() || !weights->is_array())
      return Err{std::string("model.json: a weight group without paths or weights")};
    std::string bytes;
    for (const auto& p : *paths) {
      if (!p.is_string()) return Err{std::string("model.json: a shard path is not a string")};
      const fs::path name = p.get<std::string>();
      // Shards are named inside the folder, never above or beside it.
      if (name.has_parent_path() || name.is_absolute() || name == ".." || name == ".")
        return Err{"model.json: shard " + name.string() + " is outside the model folder"};
      auto shard = core::read_file(dir / name, kShardLimits);
      if (!shard.ok()) return Err{(dir / name).string() + ": " + shard.error().to_string()};
      bytes += shard.value();
    }
    const std::size_t base = w->data.size();
    std::size_t offset = 0;  // in bytes within the group
    std::vector<std::pair<std::string, Tensor>> floats;
    for (const auto& t : *weights) {
      if (!t.is_object() || !t.contains("name") || !t.contains("shape") || !t.contains("dtype"))
        return Err{std::string("model.json: a weight without name, shape or dtype")};
      if (t.contains("quantization")) return Err{std::string("model.json: quantised weights are not supported")};
      Tensor tensor;
      for (const auto& d : t["shape"]) {
        if (!d.is_number_unsigned()) return Err{std::string("model.json: a weight shape is not a list of sizes")};
        tensor.shape.push_back(d.get<std::size_t>());
      }
      const std::string dtype = t["dtype"].is_string() ? t["dtype"].get<std::string>() : "";
      if (dtype != "float32" && dtype != "int32") return Err{"model.json: weight type " + dtype + " is not supported"};
      const std::size_t length = tensor.size() * 4;
      if (offset + length > bytes.size()) return Err{std::string("model.json: the shards are shorter than the manifest")};
      if (dtype == "float32") {
        tensor.offset = base + offset / 4;
        floats.emplace_back(t["name"].get<std::string>(), tensor);
      }
      offset += length;
    }
    w->data.resize(base + bytes.size() / 4);
    std::memcpy(w->data.data() + base, bytes.data(), (bytes.size() / 4) * 4);
    for (auto& [name, tensor] : floats) tensors.insert_or_assign(std::move(name), std::move(tensor));
  }

  std::string missing;
  auto get = [&](std::string_view name, std::vector<std::size_t> shape) -> const float* {
    auto it = tensors.find(name);
    if (it == tensors.end() || it->second.shape != shape) {
      if (missing.empty()) missing = std::string(name);
      return nullptr;
    }
    return w->data.data() + it->second.offset;
  };
  const std::string stack = "module_apply_default/Encoder_en/KonaTransformer/Encode/TransformerStack/";
  const std::string enc = "module_apply_default/Encoder_en/KonaTransformer/Encode/";
  const std::string mod = "module/Encoder_en/KonaTransformer/Encode/";
  w->vocabulary = 8002;
  w->embed_width = 256;
  w->embeddings = get("module/Embeddings_en", {w->vocabulary, w->embed_width});
  w->timescales = w->embed_width / 2;
  w->inv_timescales = get(stack + "Layer_0/AddTimingSignal/TimingSignal/ExpandDims_1", {1, w->timescales});
  for (std::size_t i = 0; i < 2; ++i) {
    auto& l = w->layers[i];
    const std::string n = "Layer_" + std::to_string(i) + "/TransformerLayer/";
    l.in = i == 0 ? 256 : 512;
    l.width = 512;
    l.head = l.in / kHeads;
    l.hidden = 1536;
    const std::string concat = "/ConcatPartitions/concat";
    l.ln1_scale = get(enc + n + "layer_prepostprocess/layer_norm/layer_norm_scale" + concat, {l.in});
    l.ln1_bias = get(enc + n + "layer_prepostprocess/layer_norm/layer_norm_bias" + concat, {l.in});
    l.qkv = get(mod + n + "MultiheadAttention/qkv_transform_single/kernel/part_0", {1, 1, l.in, 3 * l.in});
    l.qkv_bias = get(enc + n + "MultiheadAttention/qkv_transform_single/bias" + concat, {3 * l.in});
    l.out = get(mod + n + "MultiheadAttention/output_transform_single/kernel/part_0", {1, 1, l.in, l.width});
    l.out_bias = get(enc + n + "MultiheadAttention/output_transform_single/bias" + concat, {l.width});
    if (l.in != l.width) {
      l.residual = get(enc + n + "dense/kernel" + concat, {l.in, l.width});
      l.residual_bias = get(enc + n + "dense/bias" + concat, {l.width});
    }
    l.ln2_scale = get(enc + n + "FFN/layer_prepostprocess/layer_norm/layer_norm_scale" + concat, {l.width});
    l.ln2_bias = get(enc + n + "FFN/layer_prepostprocess/layer_norm/layer_norm_bias" + concat, {l.width});
    l.ffn1 = get(stack + n + "FFN/conv1/Tensordot/Reshape_1", {l.width, l.hidden});
    l.ffn1_bias = get(enc + n + "FFN/conv1/bias" + concat, {l.hidden});
    l.ffn2 = get(stack + n + "FFN/conv2/Tensordot/Reshape_1", {l.hidden, l.width});
    l.ffn2_bias = get(enc + n + "FFN/conv2/bias" + concat, {l.width});
  }
  w->tanh_w = get("module/Encoder_en/hidden_layers/tanh_layer_0/weights", {512, 512});
  w->tanh_b = get("module/Encoder_en/hidden_layers/tanh_layer_0/bias", {512});
  if (!missing.empty()) return Err{"model.json: weight " + missing + " is missing or of another shape"};
  auto pack = [&](const float* weights, std::size_t in, std::size_t out) {
    pack_strips(w->data.data() + (weights - w->data.data()), in, out);
  };
  for (const auto& l : w->layers) {
    pack(l.qkv, l.in, 3 * l.in);
    pack(l.out, l.in, l.width);
    if (l.residual != nullptr) pack(l.residual, l.in, l.width);
    pack(l.ffn1, l.width, l.hidden);
    pack(l.ffn2, l.hidden, l.width);
  }
  pack(w->tanh_w, 512, 512);
  return std::unique_ptr<SentenceEncoder>(new SentenceEncoder(std::move(tokenizer), std::move(w)));
}

std::vector<std::vector<float>> SentenceEncoder::run(
    std::span<const std::span<const std::int32_t>> sequences) const {
  const Weights& w = *w_;
  // All sequences' tokens are rows of one matrix; only attention and the
  // pooling look at which rows belong together.
  std::vector<std::size_t> first;
  std::size_t total = 0;
  for (const auto& s : sequences) {
    first.push_back(total);
    total += std::min(s.size(), kMaxTokens);
  }
  first.push_back(total);
  const std::size_t rows = round4(std::max<std::size_t>(total, 1));

  std::vector<float> x(rows * 512, 0.0f), h(rows * 512, 0.0f), y(rows * 512, 0.0f);
  std::vector<float> qkv(rows * 1536, 0.0f), att(rows * 512, 0.0f), hidden(rows * 1536, 0.0f);

  // Input: twice the token's embedding plus the sine/cosine of its position.
  const std::size_t e = w.embed_width;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    for (std::size_t t = 0; t < first[s + 1] - first[s]; ++t) {
      std::int32_t id = sequences[s][t];
      if (id < 0 || static_cast<std::size_t>(id) >= w.vocabulary) id = SentenceTokenizer::kUnknownId;
      const float* row = w.embeddings + static_cast<std::size_t>(id) * e;
      float* xr = x.data() + (first[s] + t) * e;
      for (std::size_t i = 0; i < w.timescales; ++i) {
        const float angle = static_cast<float>(t) * w.inv_timescales[i];
        xr[i] = row[i] + (row[i] + static_cast<float>(std::sin(static_cast<double>(angle))));
        xr[i + w.timescales] =
            row[i + w.timescales] + (row[i + w.timescales] + static_cast<float>(std::cos(static_cast<double>(angle))));
      }
    }
  }

  std::vector<float> scores(kMaxTokens);
  for (const auto& l : w.layers) {
    const std::size_t d = l.in;
    // Attention on the normalised input, plus the input (projected to the
    // layer's width when it differs).
    layer_norm(x.data(), rows, d, l.ln1_scale, l.ln1_bias, h.data());
    dense(h.data(), rows, d, l.qkv, l.qkv_bias, 3 * d, qkv.data());
    const float scale = 1.0f / std::sqrt(static_cast<float>(l.head));
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      const std::size_t a = first[s], n = first[s + 1] - first[s];
      for (std::size_t hd = 0; hd < kHeads; ++hd) {
        const std::size_t qo = hd * l.head, ko = d + hd * l.head, vo = 2 * d + hd * l.head;
        for (std::size_t i = 0; i < n; ++i) {
          const float* q = qkv.data() + (a + i) * 3 * d + qo;
          float top = -INFINITY;
          for (std::size_t j = 0; j < n; ++j) {
            const float* k = qkv.data() + (a + j) * 3 * d + ko;
            float dot = 0;
            for (std::size_t c = 0; c < l.head; ++c) dot += (q[c] * scale) * k[c];
            scores[j] = dot;
            top = std::max(top, dot);
          }
          float sum = 0;
          for (std::size_t j = 0; j < n; ++j) {
            scores[j] = std::exp(scores[j] - top);
            sum += scores[j];
          }
          float* o = att.data() + (a + i) * d + qo;
          std::fill(o, o + l.head, 0.0f);
          for (std::size_t j = 0; j < n; ++j) {
            const float p = scores[j] / sum;
            const float* v = qkv.data() + (a + j) * 3 * d + vo;
            for (std::size_t c = 0; c < l.head; ++c) o[c] += p * v[c];
          }
        }
      }
    }
    dense(att.data(), rows, d, l.out, l.out_bias, l.width, y.data());
    if (l.residual != nullptr) {
      dense(x.data(), rows, d, l.residual, l.residual_bias, l.width, h.data());
      for (std::size_t i = 0; i < rows * l.width; ++i) y[i] += h[i];
    } else {
      for (std::size_t i = 0; i < rows * l.width; ++i) y[i] += x[i];
    }
    // Feed-forward on the normalised sum, plus the sum.
    layer_norm(y.data(), rows, l.width, l.ln2_scale, l.ln2_bias, h.data());
    dense(h.data(), rows, l.width, l.ffn1, l.ffn1_bias, l.hidden, hidden.data());
    for (auto& v : hidden) v = std::max(v, 0.0f);
    dense(hidden.data(), rows, l.hidden, l.ffn2, l.ffn2_bias, l.width, x.data());
    for (std::size_t i = 0; i < rows * l.width; ++i) x[i] += y[i];
  }

  // Mean over each sequence's tokens, then tanh(dense) and unit length.
  const std::size_t pooled_rows = round4(sequences.size());
  std::vector<float> pooled(pooled_rows * 512, 0.0f), out(pooled_rows * 512, 0.0f);
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const std::size_t n = first[s + 1] - first[s];
    float* p = pooled.data() + s * 512;
    for (std::size_t t = 0; t < n; ++t) {
      const float* xr = x.data() + (first[s] + t) * 512;
      for (std::size_t i = 0; i < 512; ++i) p[i] += xr[i];
    }
    const float count = static_cast<float>(std::max<std::size_t>(n, 1));
    for (std::size_t i = 0; i < 512; ++i) p[i] /= count;
  }
  dense(pooled.data(), pooled_rows, 512, w.tanh_w, w.tanh_b, 512, out.data());
  std::vector<std::vector<float>> vectors;
  vectors.reserve(sequences.size());
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    std::vector<float> v(out.begin() + static_cast<std::ptrdiff_t>(s * 512),
                         out.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512));
    if (first[s + 1] == first[s]) {
      std::fill(v.begin(), v.end(), 0.0f);
    } else {
      float sq = 0;
      for (auto& f : v) {
        f = std::tanh(f);
        sq += f * f;
      }
      const float inv = 1.0f / std::sqrt(std::max(sq, kNormFloor));
      for (auto& f : v) f *= inv;
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

std::vector<float> SentenceEncoder::embed_ids(std::span<const std::int32_t> ids) const {
  const std::span<const std::int32_t> one[] = {ids.first(std::min(ids.size(), kMaxTokens))};
  return std::move(run(one)[0]);
}

std::vector<float> SentenceEncoder::embed(std::string_view text) const {
  return std::move(embed_batch(std::span<const std::string_view>(&text, 1))[0]);
}

std::vector<std::vector<float>> SentenceEncoder::embed_batch(std::span<const std::string_view> texts) const {
  std::vector<std::vector<std::int32_t>> ids;
  ids.reserve(texts.size());
  for (auto t : texts) ids.push_back(tokenizer_.encode(t));
  // Chunks of every text, in order; owner[i] is the text of chunk i.
  std::vector<std::span<const std::int32_t>> chunks;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::span<const std::int32_t> all(ids[i]);
    for (std::size_t at = 0; at < all.size(); at += kMaxTokens) {
      chunks.push_back(all.subspan(at, std::min(kMaxTokens, all.size() - at)));
      owner.push_back(i);
    }
  }
  std::vector<std::vector<float>> out(texts.size(), std::vector<float>(kSentenceDimensions, 0.0f));
  if (chunks.empty()) return out;
  const auto vectors = run(chunks);
  std::vector<std::size_t> pieces(texts.size(), 0);
  for (std::size_t c = 0; c < chunks.size(); ++c) ++pieces[owner[c]];
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    auto& v = out[owner[c]];
    // A text of one chunk has that chunk's vector as it is.
    if (pieces[owner[c]] == 1) {
      v = vectors[c];
      continue;
    }
    const float weight = static_cast<float>(chunks[c].size());
    for (std::size_t i = 0; i < kSentenceDimensions; ++i) v[i] += weight * vectors[c][i];
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (pieces[i] <= 1) continue;
    double sq = 0;
    for (float f : out[i]) sq += static_cast<double>(f) * f;
    const float inv = sq > 0 ? static_cast<float>(1.0 / std::sqrt(sq)) : 0.0f;
    for (auto& f : out[i]) f *= inv;
  }
  return out;
}

}  // namespace orvo::peers
