#include "support/screenshots.h"

namespace corvida::test {

namespace {

std::vector<Screenshot> &registry()
{
    static std::vector<Screenshot> screenshots;
    return screenshots;
}

} // namespace

bool registerScreenshot(Screenshot screenshot)
{
    registry().push_back(std::move(screenshot));
    return true;
}

const std::vector<Screenshot> &registeredScreenshots()
{
    return registry();
}

} // namespace corvida::test
