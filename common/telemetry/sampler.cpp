/*
 * Implements the sampling decisions behind four factory functions. Fixed answers the same for
 * every span, Ratio derives its answer from the trace id, and ParentBasedSampler copies the
 * parent's flag or delegates to the sampler it wraps. Their members are not changed after
 * construction.
 */
#include "common/telemetry/sampler.hpp"

#include <fmt/format.h>

namespace quorvex::common::telemetry {
namespace {

class Fixed : public Sampler {
 public:
  explicit Fixed(bool sample) : sample_(sample) {}
  bool ShouldSample(const SamplingParameters&) const override { return sample_; }
  std::string Description() const override {
    return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler";
  }

 private:
  bool sample_;
};

class Ratio : public Sampler {
 public:
  explicit Ratio(double ratio) : ratio_(ratio) {
    if (ratio >= 1) {
      bound_ = UINT64_MAX;
      all_ = true;
    } else if (ratio > 0) {
      // Here 0 < ratio < 1, so the product stays below 2^63 and fits. For a ratio of 0 or less the
      // bound stays 0, and no unsigned number is below that.
      bound_ = static_cast<std::uint64_t>(ratio * 9223372036854775808.0);  // ratio * 2^63
    }
  }
  // The lower 63 bits of the trace id's second half, compared with ratio * 2^63.
  bool ShouldSample(const SamplingParameters& p) const override {
    if (all_) return true;
    std::uint64_t x = 0;
    // Reads bytes 8 to 15 as a big-endian number; the shift below then drops the lowest bit. With
    // ratio 0.5 the bound is 2^62, so a trace is sampled when the top bit of byte 8 is 0.
    for (int i = 8; i < 16; ++i) x = (x << 8) | p.TraceId[i];
    return (x >> 1) < bound_;
  }
  std::string Description() const override {
    return fmt::format("TraceIDRatioBased{{{}}}", ratio_);
  }

 private:
  double ratio_;
  std::uint64_t bound_ = 0;
  bool all_ = false;
};

class ParentBasedSampler : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SamplingParameters& p) const override {
    if (p.Parent && p.Parent->IsValid()) return p.Parent->IsSampled();
    // `root_` is dereferenced unchecked, so it must not be null.
    return root_->ShouldSample(p);
  }
  std::string Description() const override {
    return fmt::format("ParentBased{{root:{}}}", root_->Description());
  }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

std::shared_ptr<const Sampler> AlwaysSample() {
  // One shared instance serves every call; a local static is initialized once even under
  // concurrent first calls.
  static const auto s = std::make_shared<const Fixed>(true);
  return s;
}

std::shared_ptr<const Sampler> NeverSample() {
  static const auto s = std::make_shared<const Fixed>(false);
  return s;
}

std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio) {
  return std::make_shared<const Ratio>(ratio);
}

std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  return std::make_shared<const ParentBasedSampler>(std::move(root));
}

}  // namespace quorvex::common::telemetry
