# An Ansible stdout callback for the tests: the whole run as one JSON
# document, each task's result per host and the closing tally per host, so
# that a test reads what the engine decided rather than its screen output.
# ansible-core ships no such callback of its own.
import json

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: test_report
type: stdout
short_description: the run as one JSON document, for the tests
description:
  - At the end of the run, one JSON object with "plays" (each with its "tasks",
    each with its "task" name and its result per host in "hosts") and "stats"
    (per host, the counts of ok, changed, failures, skipped and the others).
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "test_report"

    def __init__(self):
        super().__init__()
        self.tasks = []

    def v2_playbook_on_task_start(self, task, is_conditional):
        # Its own name, without the role's before it.
        self.tasks.append({"task": {"name": task.name or task.get_name()}, "hosts": {}})

    def v2_playbook_on_handler_task_start(self, task):
        self.v2_playbook_on_task_start(task, False)

    def _record(self, result, **marks):
        entry = dict(result._result)
        entry.update(marks)
        self.tasks[-1]["hosts"][result._host.get_name()] = entry

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        tally = {host: stats.summarize(host) for host in sorted(stats.processed)}
        document = {"plays": [{"tasks": self.tasks}], "stats": tally}
        self._display.display(json.dumps(document, default=str))
