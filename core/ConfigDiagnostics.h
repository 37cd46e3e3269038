#pragma once

// Lets the element readers report where an element starts. The DOM only
// knows where a start tag ended, so while a document is read its text is
// made available here.

#include <QString>

namespace zdcore {

class DocumentTextScope {
public:
    explicit DocumentTextScope(const QString &text);
    ~DocumentTextScope();
    DocumentTextScope(const DocumentTextScope &) = delete;
    DocumentTextScope &operator=(const DocumentTextScope &) = delete;

private:
    const QString *m_previous;
};

// Line and column (1-based) of the '<' that opens the element whose start tag
// the DOM located at (line, column); unchanged when no document text is known.
void elementStart(int &line, int &column);

} // namespace zdcore
