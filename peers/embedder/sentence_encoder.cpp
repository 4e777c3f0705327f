/*
 * Loads a two-layer transformer from its manifest and shards into one float array, then turns
 * texts into unit vectors with it. `load` resolves each weight by name and exact shape to a
 * pointer into that array, and rearranges the dense matrices in place before the encoder exists;
 * after that the weights are only read. `embed` goes through `embed_batch`, which tokenises, cuts
 * long texts into chunks, passes them to `run` and joins the chunk vectors again, while
 * `embed_ids` hands one clipped sequence straight to `run`. `run` keeps its work buffers local, so
 * concurrent calls share nothing but the constant weights.
 */
#include "peers/embedder/sentence_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "core/env/env.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/json/json.hpp"
#include "core/logger/writer.hpp"
#include "peers/embedder/encoder_kernels.hpp"

namespace orvo::peers {

using core::Err;
namespace fs = std::filesystem;

namespace {

// Added to the variance so that a row of equal values does not divide by zero: the factor becomes
// 1 / sqrt(1e-6) = 1000, the differences from the mean are 0, and the output is just the bias.
constexpr float kLayerNormEpsilon = 1e-6f;
// Lower bound for the squared length in the final normalisation: an all-zero vector stays zero
// rather than turning into NaN.
constexpr float kNormFloor = 1e-12f;
// Must divide both layers' input widths: 256 / 4 = 64 and 512 / 4 = 128 values per head.
constexpr std::size_t kHeads = 4;
// Shards are read at their size in one buffer (a limit makes the reader
// size it first, where growing it would copy megabytes at every doubling).
// Every model file is a regular one of a size fit for its kind (the model
// is 27 MB in 4 MB shards): a FIFO, a device or a huge sparse file in the
// model folder is a model that does not load, never a wait or a read without
// end.
constexpr core::ReadLimits kShardLimits = core::ReadLimits::read_back(std::size_t{64} << 20);
constexpr std::size_t kMaxModelBytes = std::size_t{512} << 20;  // all shards together
constexpr core::ReadLimits kManifestLimits = core::ReadLimits::read_back(std::size_t{16} << 20);

// Normalises each row on its own to mean 0 and variance about 1, then applies the learned scale
// and bias of each column. A row (1, 3) has mean 2 and variance 1, so it becomes about (-1, 1)
// before scale and bias.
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

// Rounds up to a multiple of four, the row counts `run` gives the dense loops: 5 becomes 8, 4
// stays 4 and 0 stays 0.
std::size_t round4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// A float weight as the manifest lists it. It holds an index rather than a pointer because the
// float array can move while later groups are appended to it.
struct Tensor {
  std::vector<std::size_t> shape;
  std::size_t offset = 0;  // in floats
  // Elements; none when the shape's product overflows.
  std::optional<std::size_t> size() const {
    // Starting from 1 makes an empty shape, a scalar, count as one element.
    std::size_t n = 1;
    for (auto d : shape) {
      if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
    }
    return n;
  }
};

}  // namespace

// The pointers here, and those in `Layer`, point into `data`. It must not be resized once they are
// set, or all of them would dangle.
struct SentenceEncoder::Weights {
  std::vector<float> data;
  struct Layer {
    std::size_t in = 0, width = 0, head = 0;
    const float *ln1_scale, *ln1_bias, *qkv, *qkv_bias, *out, *out_bias;
    // Null in the second layer, whose input is already 512 wide; `run` tests the pointer to decide
    // whether to project the input or add it unchanged.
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

SentenceEncoder::SentenceEncoder(SentenceTokenizer tokenizer, std::unique_ptr<Weights> weights,
                                 EncoderKernels kernels)
    : tokenizer_(std::move(tokenizer)), w_(std::move(weights)), kernels_(kernels) {}
SentenceEncoder::~SentenceEncoder() = default;

fs::path default_model_dir() {
  // This variable is used without the test for an empty value that XDG_CACHE_HOME gets below; an
  // empty path from here makes the program run lexical only.
  if (auto dir = core::env_get("ORVO_EMBEDDER_MODEL_DIR")) return fs::path(*dir);
  fs::path cache;
  if (auto xdg = core::env_get("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    cache = *xdg;
  } else {
    cache = core::logger_home_dir() / ".cache";
  }
  return cache / "orvo" / "models" / "model-embeddings-en-0.2.0";
}

core::Result<std::unique_ptr<SentenceEncoder>, std::string> SentenceEncoder::load(const fs::path& dir,
                                                                                  EncoderKernels kernels) {
  // The files come from a download: a member of another type than the
  // checks below expect is a model that does not load, not an abort.
  try {
    return load_checked(dir, kernels);
  } catch (const core::json::Value::exception& e) {
    return Err{std::string("model.json: ") + e.what()};
  }
}

// Works in a fixed order: vocabulary, manifest, shards into `data`, pointers into `data`, then
// packing. The first failure ends it with a text naming the cause, and no partly filled encoder is
// ever returned.
core::Result<std::unique_ptr<SentenceEncoder>, std::string> SentenceEncoder::load_checked(const fs::path& dir,
                                                                                          EncoderKernels kernels) {
  auto vocab_text = core::read_file(dir / "vocab.json", kManifestLimits);
  if (!vocab_text.ok()) return Err{(dir / "vocab.json").string() + ": " + vocab_text.error().to_string()};
  ORVO_ASSIGN_OR_RETURN(auto tokenizer, SentenceTokenizer::from_vocabulary(vocab_text.value()));

  auto manifest_text = core::read_file(dir / "model.json", kManifestLimits);
  if (!manifest_text.ok()) return Err{(dir / "model.json").string() + ": " + manifest_text.error().to_string()};
  auto manifest = core::json::parse(manifest_text.value());
  if (!manifest.ok()) return Err{"model.json: " + manifest.error().to_string()};
  const auto groups = manifest.value().find("weightsManifest");
  if (groups == manifest.value().end() || !groups->is_array()) return Err{std::string("model.json: no weightsManifest")};

  auto w = std::make_unique<Weights>();
  // The transparent comparison lets `get` look a name up by string view without building a string.
  std::map<std::string, Tensor, std::less<>> tensors;
  std::size_t model_bytes = 0;
  // Every group's shards are one byte run; weights follow each other in the
  // manifest's order. Integer constants of the graph are skipped over.
  for (const auto& g : *groups) {
    const auto paths = g.find("paths");
    const auto weights = g.find("weights");
    if (paths == g.end() || weights == g.end() || !paths->is_array() || !weights->is_array())
      return Err{std::string("model.json: a weight group without paths or weights")};
    // The group's shards are joined before any weight is cut out, since a weight may begin in one
    // shard and end in the next.
    std::string bytes;
    for (const auto& p : *paths) {
      if (!p.is_string()) return Err{std::string("model.json: a shard path is not a string")};
      // Only a plain file name passes the test below: a name with a directory part is refused even
      // when it leads to a subfolder, so "sub/a.bin" fails just as "../a.bin" does.
      const fs::path name = p.get<std::string>();
      // Shards are named inside the folder, never above or beside it.
      if (name.has_parent_path() || name.is_absolute() || name == ".." || name == ".")
        return Err{"model.json: shard " + name.string() + " is outside the model folder"};
      auto shard = core::read_file(dir / name, kShardLimits);
      if (!shard.ok()) return Err{(dir / name).string() + ": " + shard.error().to_string()};
      // Counted across all groups and tested before the shard is appended, so many shards that are
      // each within their own limit still cannot add up without bound.
      model_bytes += shard->size();
      if (model_bytes > kMaxModelBytes) return Err{std::string("model.json: the shards are larger than any model's")};
      bytes += shard.value();
    }
    // Floats already held from earlier groups. With `base` 1000, a weight at byte 400 of this
    // group gets the offset 1000 + 400 / 4 = 1100.
    const std::size_t base = w->data.size();
    std::size_t offset = 0;  // in bytes within the group
    std::vector<std::pair<std::string, Tensor>> floats;
    for (const auto& t : *weights) {
      if (!t.is_object() || !t.contains("name") || !t.contains("shape") || !t.contains("dtype"))
        return Err{std::string("model.json: a weight without name, shape or dtype")};
      if (!t["name"].is_string() || !t["shape"].is_array())
        return Err{std::string("model.json: a weight name that is not a text or a shape that is not a list")};
      // Both accepted types take 4 bytes per element, and the offsets below rely on it.
      if (t.contains("quantization")) return Err{std::string("model.json: quantised weights are not supported")};
      Tensor tensor;
      for (const auto& d : t["shape"]) {
        if (!d.is_number_unsigned()) return Err{std::string("model.json: a weight shape is not a list of sizes")};
        tensor.shape.push_back(d.get<std::size_t>());
      }
      // A dtype that is not a string becomes the empty text, which the next check refuses.
      const std::string dtype = t["dtype"].is_string() ? t["dtype"].get<std::string>() : "";
      if (dtype != "float32" && dtype != "int32") return Err{"model.json: weight type " + dtype + " is not supported"};
      const auto elements = tensor.size();
      // The division comes first so that the multiplication by 4 cannot overflow. With 40 bytes
      // and an offset of 24, four elements end exactly at 40 and pass, while five would need 44
      // and are refused.
      if (!elements || *elements > bytes.size() / 4 || offset + *elements * 4 > bytes.size())
        return Err{std::string("model.json: the shards are shorter than the manifest")};
      const std::size_t length = *elements * 4;
      if (dtype == "float32") {
        tensor.offset = base + offset / 4;
        floats.emplace_back(t["name"].get<std::string>(), tensor);
      }
      // Advances for int32 weights too: they are not recorded, but the floats after them are found
      // only if their bytes are counted.
      offset += length;
    }
    // The whole group is copied, integer constants included, so that offsets within it stay valid.
    // One to three bytes left over at its end are dropped, which keeps the next group on a float
    // boundary.
    w->data.resize(base + bytes.size() / 4);
    std::memcpy(w->data.data() + base, bytes.data(), (bytes.size() / 4) * 4);
    // A name that appears twice keeps its last entry.
    for (auto& [name, tensor] : floats) tensors.insert_or_assign(std::move(name), std::move(tensor));
  }

  // Holds only the first name that failed, which lets the lookups below run through without a
  // check after each one.
  std::string missing;
  // Finds a weight by exact name and shape, or returns null and notes the name. It may be called
  // only once `data` has its final size, as it hands out pointers into it.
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
  // The sizes are fixed here rather than taken from the manifest; a model of other dimensions
  // fails the shape test in `get`.
  w->vocabulary = 8002;
  w->embed_width = 256;
  w->embeddings = get("module/Embeddings_en", {w->vocabulary, w->embed_width});
  // One half of the embedding's width gets sines and the other cosines, so 256 columns need 128
  // timescales.
  w->timescales = w->embed_width / 2;
  w->inv_timescales = get(stack + "Layer_0/AddTimingSignal/TimingSignal/ExpandDims_1", {1, w->timescales});
  for (std::size_t i = 0; i < 2; ++i) {
    auto& l = w->layers[i];
    const std::string n = "Layer_" + std::to_string(i) + "/TransformerLayer/";
    // The first layer takes the 256-wide embeddings and puts out 512, which is what the second
    // takes in.
    l.in = i == 0 ? 256 : 512;
    l.width = 512;
    l.head = l.in / kHeads;
    l.hidden = 1536;
    const std::string concat = "/ConcatPartitions/concat";
    l.ln1_scale = get(enc + n + "layer_prepostprocess/layer_norm/layer_norm_scale" + concat, {l.in});
    l.ln1_bias = get(enc + n + "layer_prepostprocess/layer_norm/layer_norm_bias" + concat, {l.in});
    // One matrix yields query, key and value side by side, hence three times the input width: 768
    // columns in the first layer and 1536 in the second.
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
  // Has to come before the packing, which does pointer arithmetic on every one of these weights
  // and cannot take a null.
  if (!missing.empty()) return Err{"model.json: weight " + missing + " is missing or of another shape"};
  // Turns the read-only pointer into an index and writes through `data` itself. The matrix is
  // rearranged where it lies, so each one must be packed exactly once; `run` passes the same
  // packed matrices to either choice of kernels.
  auto pack = [&](const float* weights, std::size_t in, std::size_t out) {
    pack_strips(w->data.data() + (weights - w->data.data()), in, out);
  };
  // The matrices given to the dense loops are packed. The embeddings and the layer-norm vectors
  // stay as loaded, because this file reads them by plain index.
  for (const auto& l : w->layers) {
    pack(l.qkv, l.in, 3 * l.in);
    pack(l.out, l.in, l.width);
    if (l.residual != nullptr) pack(l.residual, l.in, l.width);
    pack(l.ffn1, l.width, l.hidden);
    pack(l.ffn2, l.hidden, l.width);
  }
  pack(w->tanh_w, 512, 512);
  // Uses `new` directly because the constructor is private and `std::make_unique` could not call
  // it.
  return std::unique_ptr<SentenceEncoder>(new SentenceEncoder(std::move(tokenizer), std::move(w), kernels));
}

std::vector<std::vector<float>> SentenceEncoder::run(
    std::span<const std::span<const std::int32_t>> sequences) const {
  const Weights& w = *w_;
  const bool reference = kernels_ == EncoderKernels::Reference;
  auto dense = reference ? dense_reference : dense_vectorised;
  auto attention = reference ? attention_reference : attention_vectorised;
  // All sequences' tokens are rows of one matrix; only attention and the
  // pooling look at which rows belong together.
  std::vector<std::size_t> first;
  // `first[s]` is the row where sequence s begins, and one more entry marks the end of the last.
  // Lengths 3 and 2 give {0, 3, 5}, and `rows` becomes 8.
  std::size_t total = 0;
  for (const auto& s : sequences) {
    first.push_back(total);
    total += std::min(s.size(), kMaxTokens);
  }
  first.push_back(total);
  // The padding rows pass through the dense layers, but attention and pooling stop at each
  // sequence's end, so they never reach a result. At least four rows are kept even when no
  // sequence has tokens.
  const std::size_t rows = round4(std::max<std::size_t>(total, 1));

  // Sized for the wider second layer. The first uses only the front part, with its rows 256 floats
  // apart rather than 512.
  std::vector<float> x(rows * 512, 0.0f), h(rows * 512, 0.0f), y(rows * 512, 0.0f);
  std::vector<float> qkv(rows * 1536, 0.0f), att(rows * 512, 0.0f), hidden(rows * 1536, 0.0f);

  // Input: twice the token's embedding plus the sine/cosine of its position.
  const std::size_t e = w.embed_width;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    // `t` starts again at 0 in each sequence, so a text's positions do not depend on what else is
    // in the batch.
    for (std::size_t t = 0; t < first[s + 1] - first[s]; ++t) {
      std::int32_t id = sequences[s][t];
      // An id outside the table is read as the unknown token, which keeps the lookup within the
      // embeddings.
      if (id < 0 || static_cast<std::size_t>(id) >= w.vocabulary) id = SentenceTokenizer::kUnknownId;
      const float* row = w.embeddings + static_cast<std::size_t>(id) * e;
      float* xr = x.data() + (first[s] + t) * e;
      for (std::size_t i = 0; i < w.timescales; ++i) {
        const float angle = static_cast<float>(t) * w.inv_timescales[i];
        // At position 0 the sine is 0 and the cosine 1, so the first half is twice the embedding
        // and the second half that plus 1. The grouping of the additions fixes the float rounding;
        // regrouping them can change the last bits.
        xr[i] = row[i] + (row[i] + static_cast<float>(std::sin(static_cast<double>(angle))));
        xr[i + w.timescales] =
            row[i + w.timescales] + (row[i + w.timescales] + static_cast<float>(std::cos(static_cast<double>(angle))));
      }
    }
  }

  for (const auto& l : w.layers) {
    const std::size_t d = l.in;
    // Attention on the normalised input, plus the input (projected to the
    // layer's width when it differs).
    layer_norm(x.data(), rows, d, l.ln1_scale, l.ln1_bias, h.data());
    dense(h.data(), rows, d, l.qkv, l.qkv_bias, 3 * d, qkv.data());
    for (std::size_t sq = 0; sq < sequences.size(); ++sq) {
      // Attention gets the rows of one sequence at a time, so the tokens of different texts never
      // influence each other.
      const std::size_t a = first[sq];
      attention(qkv.data() + a * 3 * d, first[sq + 1] - a, d, kHeads, att.data() + a * d);
    }
    dense(att.data(), rows, d, l.out, l.out_bias, l.width, y.data());
    if (l.residual != nullptr) {
      // `h` can be reused here because the normalised input was last needed for `qkv`; `x` still
      // holds the input before normalisation.
      dense(x.data(), rows, d, l.residual, l.residual_bias, l.width, h.data());
      for (std::size_t i = 0; i < rows * l.width; ++i) y[i] += h[i];
    } else {
      for (std::size_t i = 0; i < rows * l.width; ++i) y[i] += x[i];
    }
    // Feed-forward on the normalised sum, plus the sum.
    layer_norm(y.data(), rows, l.width, l.ln2_scale, l.ln2_bias, h.data());
    dense(h.data(), rows, l.width, l.ffn1, l.ffn1_bias, l.hidden, hidden.data());
    // Negative values are cut to zero between the two feed-forward matrices; without this step the
    // two would amount to a single linear map.
    for (auto& v : hidden) v = std::max(v, 0.0f);
    // Overwrites the layer's input, which is already contained in `y`. Adding `y` then leaves in
    // `x` the 512-wide rows that the next layer, or the pooling, reads.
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
    // The lower bound of 1 avoids 0 / 0 for a sequence without tokens.
    const float count = static_cast<float>(std::max<std::size_t>(n, 1));
    for (std::size_t i = 0; i < 512; ++i) p[i] /= count;
  }
  dense(pooled.data(), pooled_rows, 512, w.tanh_w, w.tanh_b, 512, out.data());
  std::vector<std::vector<float>> vectors;
  vectors.reserve(sequences.size());
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    std::vector<float> v(out.begin() + static_cast<std::ptrdiff_t>(s * 512),
                         out.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512));
    // A sequence without tokens would otherwise come out as the normalised tanh of the bias alone,
    // a unit vector with no text behind it. `embed_ids` can pass such a sequence; `embed_batch`
    // makes no empty chunks.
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

// Entry i of the result belongs to text i, whatever number of chunks the text was cut into.
std::vector<std::vector<float>> SentenceEncoder::embed_batch(std::span<const std::string_view> texts) const {
  std::vector<std::vector<std::int32_t>> ids;
  ids.reserve(texts.size());
  for (auto t : texts) ids.push_back(tokenizer_.encode(t));
  // Chunks of every text, in order; owner[i] is the text of chunk i.
  std::vector<std::span<const std::int32_t>> chunks;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::span<const std::int32_t> all(ids[i]);
    // A text of 300 tokens gives chunks of 128, 128 and 44. One without tokens gives none and
    // keeps the zero vector prepared below.
    for (std::size_t at = 0; at < all.size(); at += kMaxTokens) {
      chunks.push_back(all.subspan(at, std::min(kMaxTokens, all.size() - at)));
      owner.push_back(i);
    }
  }
  std::vector<std::vector<float>> out(texts.size(), std::vector<float>(kSentenceDimensions, 0.0f));
  if (chunks.empty()) return out;
  const auto vectors = run(chunks);
  std::vector<std::size_t> pieces(texts.size(), 0);
  // The chunks are counted in a pass of their own, because the next loop must know at a text's
  // first chunk whether more will follow.
  for (std::size_t c = 0; c < chunks.size(); ++c) ++pieces[owner[c]];
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    auto& v = out[owner[c]];
    // A text of one chunk has that chunk's vector as it is.
    if (pieces[owner[c]] == 1) {
      // `run` has already brought it to unit length, and scaling it again could change its last
      // bits.
      v = vectors[c];
      continue;
    }
    // For 300 tokens the weights are 128, 128 and 44. The sum is not divided by 300, since scaling
    // to unit length below cancels any common factor.
    const float weight = static_cast<float>(chunks[c].size());
    for (std::size_t i = 0; i < kSentenceDimensions; ++i) v[i] += weight * vectors[c][i];
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (pieces[i] <= 1) continue;
    double sq = 0;
    for (float f : out[i]) sq += static_cast<double>(f) * f;
    // Chunk vectors that cancel each other out leave a sum of zero, which stays the zero vector
    // instead of being divided by zero.
    const float inv = sq > 0 ? static_cast<float>(1.0 / std::sqrt(sq)) : 0.0f;
    for (auto& f : out[i]) f *= inv;
  }
  return out;
}

}  // namespace orvo::peers
