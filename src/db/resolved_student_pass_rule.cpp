#include "db/resolved_student_pass_rule.h"

#include <algorithm>
#include <cmath>

namespace corvida {

ResolvedStudentPassRule ResolvedStudentPassRule::fromConfig(const std::optional<StudentPassConfig> &config)
{
    if (!config) {
        return ResolvedStudentPassRule();
    }
    return ResolvedStudentPassRule(PassWeights{.easyWeight = config->easyWeight,
                                               .mediumWeight = config->mediumWeight,
                                               .hardWeight = config->hardWeight,
                                               .passThreshold = config->passThreshold});
}

double ResolvedStudentPassRule::score(const PassedCounts &counts) const
{
    return double(counts.easy) * m_weights.easyWeight + double(counts.medium) * m_weights.mediumWeight +
           double(counts.hard) * m_weights.hardWeight;
}

bool ResolvedStudentPassRule::litForCounts(const PassedCounts &counts) const
{
    // A NaN on either side compares false: unlit.
    return score(counts) >= m_weights.passThreshold;
}

int ResolvedStudentPassRule::litPercentForCounts(const PassedCounts &counts) const
{
    if (m_weights.passThreshold <= 0) {
        return 100;
    }
    // Weights and thresholds arrive in downloaded bundles unchecked: a NaN or
    // infinite percent must never reach the integer conversion.
    double percent = score(counts) / m_weights.passThreshold * 100.0;
    if (std::isnan(percent)) {
        return 0;
    }
    percent = std::clamp(percent, 0.0, 100.0);
    return int(std::round(percent));
}

} // namespace corvida
