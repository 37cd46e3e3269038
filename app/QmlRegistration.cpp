#include "app/QmlRegistration.h"

#include "core/Lib360Utils.h"
#include "core/ZDTypes.h"

#include <QQmlContext>

void registerQmlTypes(QQmlContext *context)
{
    if (context)
        context->setContextProperty(QStringLiteral("lib360utils"), Lib360Utils::instance());
    ZDTypes::registerTypes();
}
