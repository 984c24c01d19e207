/* A host in C that knows only LogicProcessor.h: it starts the engine, makes
 * a processor, reads its (empty) alert text and ends it all. */
#include <logicprocessor/LogicProcessor.h>
#include <stdio.h>

int main(void) {
  if (InitLogicProcessor() != 0) return 1;
  int32_t id = -1;
  if (CreateLogicProcessor(1, &id, u"c-host") != 0) return 2;
  const char16_t* alerts = GetAlerterString(id);
  if (alerts == NULL || alerts[0] != 0) return 3;
  if (GetLogicProcessor(id) == NULL) return 4;
  if (ReleaseLogicProcessor(id) != 0 || ShutDownLogicProcessor() != 0) return 5;
  puts("c host: ok");
  return 0;
}
