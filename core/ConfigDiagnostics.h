#pragma once

// Lets the element readers report where an element starts. The DOM only
// knows where a start tag ended, so while a document is read its text is
// made available here.

#include <QString>

#include <vector>

namespace zdcore {

class DocumentTextScope {
public:
    explicit DocumentTextScope(const QString &text);
    ~DocumentTextScope();
    DocumentTextScope(const DocumentTextScope &) = delete;
    DocumentTextScope &operator=(const DocumentTextScope &) = delete;

    const QString &text() const { return m_text; }
    // Offsets at which the text's lines start, found once per document so
    // that a document full of reported elements is not rescanned per report.
    const std::vector<int> &lineStarts() const;

private:
    const QString &m_text;
    const DocumentTextScope *m_previous;
    mutable std::vector<int> m_lineStarts;
};

// Line and column (1-based) of the '<' that opens the element whose start tag
// the DOM located at (line, column); unchanged when no document text is known.
void elementStart(int &line, int &column);

} // namespace zdcore
