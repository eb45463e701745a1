#!/usr/bin/python3
"""Golden chat-template renderings for the template tests, from Debian's python3-jinja2.

Jinja is set up the way the model hub's tokenizers render chat templates: a sandboxed environment
with trim_blocks and lstrip_blocks, the loop-controls extension, a tojson filter that is
json.dumps(ensure_ascii=False) with key order kept, and the raise_exception global.

Run from the repository root (no network needed):
    /usr/bin/python3 scripts/reference/generate_template_reference.py
Reads tests/runtime/text/data/templates/conversations.json and the *.jinja files beside it;
writes golden.json there: for each template and conversation either the output or the error.
"""
import json
import pathlib

import jinja2
import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment

DATA = pathlib.Path("tests/runtime/text/data/templates")


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def compile_template(source):
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    return env.from_string(source)


def main():
    setup = json.loads((DATA / "conversations.json").read_text(encoding="utf-8"))
    golden = {"generator": "python3-jinja2 " + jinja2.__version__, "templates": {}}
    for name, tokens in setup["templates"].items():
        template = compile_template((DATA / name).read_text(encoding="utf-8"))
        results = {}
        for conversation in setup["conversations"]:
            context = dict(tokens)
            context.update(conversation.get("extra", {}))
            try:
                output = template.render(messages=conversation["messages"], tools=conversation.get("tools"),
                                         add_generation_prompt=conversation.get("add_generation_prompt", True),
                                         **context)
                results[conversation["name"]] = {"output": output}
            except Exception as error:  # the test expects an error, whatever its kind
                results[conversation["name"]] = {"error": "%s: %s" % (type(error).__name__, error)}
        golden["templates"][name] = results
    (DATA / "golden.json").write_text(json.dumps(golden, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    for name, results in golden["templates"].items():
        errors = sum(1 for r in results.values() if "error" in r)
        print("%s: %d renderings, %d errors" % (name, len(results), errors))


if __name__ == "__main__":
    main()
