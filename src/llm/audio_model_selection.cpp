/*
 * Works out the options of an audio model picker and the model it shows, from fetched lists when
 * they stand and otherwise from saved data. Both results go through the same normalisation, so
 * choices are compared trimmed.
 */
#include "llm/audio_model_selection.h"

#include <algorithm>

namespace corvida {

QStringList AudioModelSelection::normalizeOptions(const QStringList &ids)
{
    QStringList options;
    for (const QString &id : ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) {
            options.append(trimmed);
        }
    }
    std::sort(options.begin(), options.end());
    options.erase(std::unique(options.begin(), options.end()), options.end());
    return options;
}

QStringList AudioModelSelection::buildOptions(const AudioPickerInput &input)
{
    if (!input.supported) {
        return {};
    }
    if (input.useFetched) {
        return normalizeOptions(input.fetchedIds);
    }
    // An empty stored model drops out in the normalisation.
    return normalizeOptions(input.knownIds + QStringList{input.storedModel});
}

QString AudioModelSelection::resolveModel(const AudioPickerInput &input)
{
    if (!input.supported) {
        return QString();
    }
    const QString current = input.currentChoice.value_or(QString()).trimmed();
    if (!input.useFetched) {
        return input.chosenExplicitly || !current.isEmpty() ? current : input.storedModel.trimmed();
    }
    const QStringList options = normalizeOptions(input.fetchedIds);
    if (!current.isEmpty() && options.contains(current)) {
        return current;
    }
    // With {"b", "a"} fetched, a current "c" becomes "a". An empty choice does so only if it was
    // not explicit.
    if (!options.isEmpty() && (!input.chosenExplicitly || !current.isEmpty())) {
        return options.first();
    }
    return QString();
}

} // namespace corvida
