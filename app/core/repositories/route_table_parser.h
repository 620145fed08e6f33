// Route-table bodies as services publish them: a JSON array of routes, an object with "routes"
// (inside the service envelope or not, as an array or as JSON text), or any text from which the
// CIDRs are picked out. Pure; the fuzz target and the tests call it directly.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "app/core/models/json_values.h"

namespace route_table {

// UTF-8, each malformed sequence replaced by U+FFFD.
QString decodeResponseBody(const QByteArray& body);

// The routes of a body. A failure code in the envelope raises ApiException ("路由表 失败: ...").
QStringList parseRouteList(const QByteArray& body);

// A "routes" value: an array's text forms; a text read again as JSON (array, or object with a
// "routes" array) or else searched for CIDRs; anything else gives none.
QStringList coerceRouteField(const Json* value);

// Every "a.b.c.d/n" in the text, in order, later duplicates removed. Bare addresses are not
// routes here, and the numbers are not range-checked.
QStringList extractCidrs(const QString& text);

// Lower-case hexadecimal SHA-256 of the bytes.
QString sha256Hex(const QByteArray& bytes);

// Both ETags non-empty (trimmed): they are equal. Else both Last-Modified non-empty and equal.
bool validatorsMatch(const QString& cachedEtag, const QString& cachedLastModified,
                     const QString& etag, const QString& lastModified);

}  // namespace route_table
