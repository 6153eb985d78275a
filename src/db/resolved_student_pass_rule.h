#pragma once

#include "db/query_params.h"
#include "db/tables_tutoring.h"

#include <optional>

namespace corvida {

// The pass rule of one student in one course version: the weights of the
// student's pass configuration, or the defaults (0.25, 0.5, 1.0, 1.0) when
// there is none. Immutable.
class ResolvedStudentPassRule {
public:
    ResolvedStudentPassRule() = default;
    explicit ResolvedStudentPassRule(const PassWeights &weights) : m_weights(weights) {}

    // The configuration's values, or the defaults when there is no row.
    static ResolvedStudentPassRule fromConfig(const std::optional<StudentPassConfig> &config);

    double easyWeight() const noexcept { return m_weights.easyWeight; }
    double mediumWeight() const noexcept { return m_weights.mediumWeight; }
    double hardWeight() const noexcept { return m_weights.hardWeight; }
    double passThreshold() const noexcept { return m_weights.passThreshold; }
    const PassWeights &weights() const noexcept { return m_weights; }

    // Lit when the weighted score reaches the threshold. With the defaults,
    // four easy, two medium or one hard pass light a knowledge point.
    bool litForCounts(const PassedCounts &counts) const;
    // The score as a share of the threshold, 0 to 100, halves rounded away
    // from zero; 100 for a threshold of 0 or less.
    int litPercentForCounts(const PassedCounts &counts) const;

    bool operator==(const ResolvedStudentPassRule &) const = default;

private:
    double score(const PassedCounts &counts) const;

    PassWeights m_weights;
};

} // namespace corvida
