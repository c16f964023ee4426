#include "parlomat/speech/synthesis_abandon.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kuv {

int SynthesisAbandon::event()
{
    std::call_once(made_, [this] { event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    return event_.get();
}

void SynthesisAbandon::drain_event()
{
    std::uint64_t count = 0;
    const ssize_t n = ::read(event(), &count, sizeof count);
    (void)n;  // empty already, or no event: nothing to drain
}

SynthesisAbandon::Waiting::Waiting(SynthesisAbandon* abandon) : abandon_(abandon)
{
    if (abandon_ == nullptr) {
        return;
    }
    abandon_->waiting_.fetch_add(1);
    const std::uint64_t one = 1;
    const ssize_t n = ::write(abandon_->event(), &one, sizeof one);
    (void)n;  // without the event the progress callback finds the count
}

void SynthesisAbandon::Waiting::end()
{
    if (abandon_ != nullptr) {
        abandon_->waiting_.fetch_sub(1);
        abandon_ = nullptr;
    }
}

}  // namespace kuv
