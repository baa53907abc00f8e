#include <fmt/format.h>

#include "foundation/message.hpp"
#include "installer/diagnosis.hpp"
#include "installer/support_report.hpp"

namespace tarvo {

int runDiagnosis(const std::optional<std::string>& reportPath) {
  const DiagnosisFacts facts = gatherDiagnosisFacts();
  const auto lines = judgeDiagnosis(facts);
  std::string text = diagnosisText(facts, lines);
  if (!facts.administrator) {
    text += "\nRun as an administrator to include the checks marked SKIPPED.\n";
  }
  int code = diagnosisExitCode(lines);
  if (reportPath) {
    if (auto written = writeSupportReport(*reportPath, facts, lines); !written) {
      text += "\n" + written.error().text + "\n";
      code = code == 0 ? 2 : code;
    } else {
      text += "\nSupport report written to " + *reportPath + "\n";
    }
  }
  // A message box can be copied from with Ctrl+C; on Linux it is printed.
  msg("Tarvo Node - Diagnosis", text, code == 0 ? mbIconInformation : mbIconWarning);
  return code;
}

}  // namespace tarvo
