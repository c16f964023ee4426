#include "parlomat/speech/synthesis_abandon.h"

namespace kuv {

SynthesisAbandon::Waiting::Waiting(SynthesisAbandon* abandon) : abandon_(abandon)
{
    if (abandon_ == nullptr) {
        return;
    }
    abandon_->waiting_.fetch_add(1);
    // Without the event the progress callback finds the count.
    abandon_->event_.signal();
}

void SynthesisAbandon::Waiting::end()
{
    if (abandon_ != nullptr) {
        abandon_->waiting_.fetch_sub(1);
        abandon_ = nullptr;
    }
}

}  // namespace kuv
