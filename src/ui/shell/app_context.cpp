#include "ui/shell/app_context.h"

namespace corvida {

AppContext::AppContext(std::shared_ptr<AppServices> services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

AppContext *AppContext::of(const QObject *object)
{
    for (const QObject *at = object; at; at = at->parent()) {
        if (auto *found = at->findChild<AppContext *>(QString(), Qt::FindDirectChildrenOnly)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace corvida
