/*
 * Counts every warning but stores only the first max_warning_cnt, so memory stays bounded; the
 * config is read at construction and must not be null.
 */
#include "zedo_query_datatype/eval_context.h"

namespace zedo_query_datatype {

EvalContext::EvalContext() : EvalContext(std::make_shared<const EvalConfig>()) {}

EvalContext::EvalContext(std::shared_ptr<const EvalConfig> config) : config_(std::move(config)) {
  warnings_.reserve(config_->max_warning_cnt);
}

void EvalContext::warn(const Error& e) {
  ++warning_count_;
  if (warnings_.size() < config_->max_warning_cnt) warnings_.push_back(e.to_warning());
}

}  // namespace zedo_query_datatype
