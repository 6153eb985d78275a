#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvida {

// What the settings page knows about one audio model picker (speech
// synthesis or transcription).
struct AudioPickerInput {
    QString storedModel;       // the settings row's model when its base URL is the provider's, else ""
    QStringList fetchedIds;    // this kind's models from the last successful key test
    bool useFetched = false;   // that test's lists stand
    bool supported = false;    // the provider offers this kind of endpoint
    QStringList knownIds;      // this kind's models of the saved configurations for this base URL
    std::optional<QString> currentChoice; // the page's current text
    bool chosenExplicitly = false;        // the user (or a saved configuration) picked a model
};

// The options of an audio model picker and the model it shows. Stateless.
class AudioModelSelection {
public:
    AudioModelSelection() = delete;

    static QStringList buildOptions(const AudioPickerInput &input);
    // Possibly "": an explicit empty choice stays empty.
    static QString resolveModel(const AudioPickerInput &input);
    // Trimmed, without empty ones and duplicates, sorted.
    static QStringList normalizeOptions(const QStringList &ids);
};

} // namespace corvida
