// Built with exceptions off: value() of a failed Result must say why on
// standard error before the program ends (the test looks for the text).
#include "torquill/result.h"

int main() {
    const torquill::Result<int> failed(torquill::unexpect, "timeout after 3", torquill::ErrorKind::timed_out);
    return failed.value();
}
