#include "ui/shell/app_context.h"

namespace corvida {

AppContext::AppContext(std::shared_ptr<AppServices> services, PageEnvironment environment, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_environment(std::move(environment))
{
}

} // namespace corvida
