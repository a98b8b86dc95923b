"""Static call-graph analyser behind `vantrel.vantrel.generate_call_graph`.

Reads Python sources with `ast` and schematics with YAML; it never imports or runs what it reads.
`yaml` is imported at the first schematic only.
"""

from __future__ import annotations

import ast
import os
from pathlib import Path

# The decorator names that make a function a cell factory for the graph.
ACCEPTED_DECORATORS = (
    "yaml",
    "pdk_device",
    "orbisk.cell",
    "orbisk._cell.cell",
    "orbisk._cell.cell_with_module_name",
    "orbisk.cell(...)",
    "orbisk._cell.cell(...)",
    "orbisk._cell.cell_with_module_name(...)",
)
MAX_REEXPORT_HOPS = 10
SCHEMATIC_SUFFIX = ".pic.yml"


class _Module:
    """One analysed file: what its top level defines and imports."""

    def __init__(self, name, path, is_package, schematic):
        self.name = name
        self.path = path
        self.is_package = is_package
        self.schematic = schematic
        self.errors = []
        self.imports = {}  # bound name -> dotted target
        self.top_level = set()  # names the module itself defines
        self.entries = []  # ("def", FunctionDef) or ("partial", name, Call), in source order
        self.document = None  # a schematic's YAML document

    @property
    def package(self):
        return self.name if self.is_package else self.name.rpartition(".")[0]


def generate_call_graph(libraries, /):
    if not isinstance(libraries, dict):
        raise TypeError(f"libraries must be a dict, not {type(libraries).__name__}")
    return _Analysis(libraries).run()


# ---- walk -----------------------------------------------------------------------------------


def _files(root):
    """Relative POSIX paths of the analysable files below `root`, sorted."""
    found = []
    for current, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "__pycache__" and not d.startswith(".")]
        for file in files:
            if file.endswith(".py") or file.endswith(SCHEMATIC_SUFFIX):
                found.append(Path(current, file).relative_to(root).as_posix())
    return sorted(found)


def _module_name(library, relative):
    parts = relative.split("/")
    last = parts[-1]
    if last.endswith(SCHEMATIC_SUFFIX):
        parts[-1] = last[: -len(SCHEMATIC_SUFFIX)] + "_picyml"
    else:
        parts[-1] = last[: -len(".py")]
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([library, *parts])


def _error_text(error):
    return f"{type(error).__name__}: {error}"


# ---- source texts ---------------------------------------------------------------------------


def _dotted(node):
    """"a.b.c" for a name or an attribute chain, else None."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    parts.append(node.id)
    return ".".join(reversed(parts))


def _decorator_text(node):
    if isinstance(node, ast.Call):
        callee = _dotted(node.func)
        return (callee if callee is not None else ast.unparse(node.func)) + "(...)"
    text = _dotted(node)
    return text if text is not None else ast.unparse(node)


def _literal_or_text(node):
    try:
        return ast.literal_eval(node)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return ast.unparse(node)


def _defaults(args):
    positional = [*args.posonlyargs, *args.args]
    pairs = list(zip(positional[len(positional) - len(args.defaults):], args.defaults))
    pairs += [(arg, default) for arg, default in zip(args.kwonlyargs, args.kw_defaults) if default is not None]
    return [(arg.arg, default) for arg, default in pairs]


def _tags(decorators):
    for node in decorators:
        if not isinstance(node, ast.Call):
            continue
        for keyword in node.keywords:
            if keyword.arg != "tags":
                continue
            try:
                value = ast.literal_eval(keyword.value)
            except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
                continue
            if isinstance(value, list) and all(isinstance(tag, str) for tag in value):
                return value
    return []


def _calls(body):
    """Every call below the statements, outermost first, in source order."""
    found = []
    for statement in body:
        for node in ast.walk(statement):
            if isinstance(node, ast.Call):
                found.append(node)
    found.sort(key=lambda n: (n.lineno, n.col_offset))
    return found


def _component_get(call):
    """The literal component name of a `get_component(...)` call, else None."""
    callee = _dotted(call.func)
    if callee is None or callee.rpartition(".")[2] != "get_component":
        return None
    candidates = call.args[:1] + [k.value for k in call.keywords if k.arg == "component"]
    for node in candidates:
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return node.value
    return None


def _top_level_statements(tree):
    """Top-level statements and those of top-level `if` and `try` blocks."""
    pending = list(tree.body)
    while pending:
        node = pending.pop(0)
        yield node
        if isinstance(node, ast.If):
            pending[:0] = [*node.body, *node.orelse]
        elif isinstance(node, ast.Try):
            pending[:0] = [*node.body, *[s for h in node.handlers for s in h.body], *node.orelse, *node.finalbody]


# ---- analysis -------------------------------------------------------------------------------


class _Analysis:
    def __init__(self, libraries):
        self.libraries = libraries
        self.modules = {}  # name -> _Module, in walk order
        self.functions = set()  # qualified names of the analysed functions
        self.records = {}

    def run(self):
        for library, location in self.libraries.items():
            self._walk(str(library), os.fspath(location))
        self._collect_functions()
        self._build_records()
        self._resolve_schematics()
        return {
            "functions": self.records,
            "modules": {m.name: {"path": m.path, "errors": m.errors} for m in self.modules.values()},
        }

    # Walk and parse

    def _walk(self, library, location):
        root = Path(location)
        if root.is_dir():
            for relative in _files(root):
                self._add(_module_name(library, relative), os.path.join(location, relative), relative)
        elif root.is_file():
            self._add(library, location, root.name)

    def _add(self, name, path, relative):
        if name in self.modules:
            return
        schematic = relative.endswith(SCHEMATIC_SUFFIX)
        module = _Module(name, path, relative.rsplit("/", 1)[-1] == "__init__.py", schematic)
        self.modules[name] = module
        if schematic:
            self._read_schematic(module)
        else:
            self._read_python(module)

    def _read_schematic(self, module):
        import yaml

        try:
            with open(module.path, encoding="utf-8") as file:
                module.document = yaml.safe_load(file)
        except Exception as error:
            module.errors.append(_error_text(error))

    def _read_python(self, module):
        try:
            with open(module.path, "rb") as file:
                tree = ast.parse(file.read(), filename=module.path)
        except Exception as error:
            module.errors.append(_error_text(error))
            return
        top_level = {id(node) for node in tree.body}
        for node in _top_level_statements(tree):
            if id(node) not in top_level and not isinstance(node, (ast.Import, ast.ImportFrom)):
                continue  # only imports count inside `if` and `try` blocks
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.asname:
                        module.imports[alias.asname] = alias.name
                    else:
                        head = alias.name.partition(".")[0]
                        module.imports[head] = head
            elif isinstance(node, ast.ImportFrom):
                base = self._import_base(module, node)
                if base is None:
                    continue
                for alias in node.names:
                    if alias.name != "*":
                        module.imports[alias.asname or alias.name] = f"{base}.{alias.name}" if base else alias.name
            elif isinstance(node, ast.FunctionDef):
                module.top_level.add(node.name)
                module.entries.append(("def", node))
            elif isinstance(node, (ast.AsyncFunctionDef, ast.ClassDef)):
                module.top_level.add(node.name)
            elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                written = node.targets if isinstance(node, ast.Assign) else [node.target]
                targets = [t.id for t in written if isinstance(t, ast.Name)]
                module.top_level.update(targets)
                if len(written) == 1 and targets and isinstance(node.value, ast.Call):
                    module.entries.append(("partial", targets[0], node.value))

    @staticmethod
    def _import_base(module, node):
        if not node.level:
            return node.module or ""
        parts = module.package.split(".") if module.package else []
        if node.level - 1 > len(parts):
            return None
        parts = parts[: len(parts) - (node.level - 1)]
        if node.module:
            parts.append(node.module)
        return ".".join(parts)

    # Name resolution

    def resolve(self, module, text):
        head, dot, rest = text.partition(".")
        if head in module.top_level:
            name = f"{module.name}.{head}"
        elif head in module.imports:
            name = module.imports[head]
        else:
            return text
        if dot:
            name = f"{name}.{rest}"
        return self._follow(name)

    def _follow(self, name):
        """Follows re-exports of analysed modules until an analysed function is named."""
        for _ in range(MAX_REEXPORT_HOPS):
            if name in self.functions:
                return name
            owner, attribute, rest = self._split_at_module(name)
            if owner is None or attribute not in owner.imports:
                return name
            name = owner.imports[attribute] + (f".{rest}" if rest else "")
        return name

    def _split_at_module(self, name):
        parts = name.split(".")
        for cut in range(len(parts) - 1, 0, -1):
            owner = self.modules.get(".".join(parts[:cut]))
            if owner is not None:
                return owner, parts[cut], ".".join(parts[cut + 1:])
        return None, None, None

    # Records

    def _collect_functions(self):
        # Partials may name each other, so their set grows until nothing changes.
        for module in self.modules.values():
            for entry in module.entries:
                if entry[0] == "def":
                    self.functions.add(f"{module.name}.{entry[1].name}")
        self.partials = {}
        changed = True
        while changed:
            changed = False
            for module in self.modules.values():
                for entry in module.entries:
                    if entry[0] != "partial":
                        continue
                    name = f"{module.name}.{entry[1]}"
                    if name in self.partials:
                        continue
                    target = self._partial_target(module, entry[2])
                    if target is not None:
                        self.partials[name] = target
                        self.functions.add(name)
                        changed = True

    def _partial_target(self, module, call):
        callee = _dotted(call.func)
        if callee is None or self.resolve(module, callee) != "functools.partial" or not call.args:
            return None
        target = _dotted(call.args[0])
        if target is None:
            return None
        target = self.resolve(module, target)
        return target if target in self.functions else None

    def _build_records(self):
        self.pending_gets = []  # (record, module, literal names) resolved once the index exists
        for module in self.modules.values():
            if module.schematic:
                self._schematic_record(module)
                continue
            for entry in module.entries:
                if entry[0] == "def":
                    self._function_record(module, entry[1])
                else:
                    name = f"{module.name}.{entry[1]}"
                    if name in self.partials:
                        self.records[name] = None  # keeps source order; filled below
        for name, target in self.partials.items():
            self.records[name] = self._partial_record(name)

    def _partial_record(self, name, seen=()):
        target = self.partials[name]
        source = self.records.get(target)
        if source is None and target in self.partials and target not in seen:
            source = self._partial_record(target, (*seen, name))
        source = source or {}
        return {
            "decorators": list(source.get("decorators", [])),
            "resolved_decorators": list(source.get("resolved_decorators", [])),
            "parameter_defaults": {},
            "resolved_parameter_defaults": {},
            "resolved_calls": [target],
            "resolved_component_gets": [],
            "is_partial": True,
            "tags": list(source.get("tags", [])),
        }

    def _function_record(self, module, node):
        decorators = [_decorator_text(d) for d in node.decorator_list]
        resolved_decorators = []
        for d in node.decorator_list:
            callee = d.func if isinstance(d, ast.Call) else d
            text = _dotted(callee)
            if text is None:
                resolved_decorators.append(_decorator_text(d))
            else:
                resolved_decorators.append(self.resolve(module, text) + ("(...)" if isinstance(d, ast.Call) else ""))
        defaults, resolved_defaults = {}, {}
        for name, default in _defaults(node.args):
            written = _literal_or_text(default)
            defaults[name] = written
            resolved_defaults[name] = self._resolved_default(module, default, written)
        calls, gets = [], []
        for call in _calls(node.body):
            callee = _dotted(call.func)
            if callee is not None:
                calls.append(self.resolve(module, callee))
            literal = _component_get(call)
            if literal is not None:
                gets.append(literal)
        record = {
            "decorators": decorators,
            "resolved_decorators": resolved_decorators,
            "parameter_defaults": defaults,
            "resolved_parameter_defaults": resolved_defaults,
            "resolved_calls": list(dict.fromkeys(calls)),
            "resolved_component_gets": [],
            "is_partial": False,
            "tags": _tags(node.decorator_list),
        }
        self.records[f"{module.name}.{node.name}"] = record
        self.pending_gets.append((record, gets))

    def _resolved_default(self, module, node, written):
        target = node.func if isinstance(node, ast.Call) else node
        text = _dotted(target)
        if text is None:
            return written
        resolved = self.resolve(module, text)
        return resolved if resolved in self.functions else written

    def _schematic_record(self, module):
        schematic = module.name.rpartition(".")[2].removesuffix("_picyml")
        record = {
            "decorators": ["yaml"],
            "resolved_decorators": ["yaml"],
            "parameter_defaults": {},
            "resolved_parameter_defaults": {},
            "resolved_calls": [],
            "resolved_component_gets": [],
            "is_partial": False,
            "tags": [],
        }
        self.records[f"{module.name}.{schematic}"] = record
        self.pending_gets.append((record, self._instance_components(module)))

    @staticmethod
    def _instance_components(module):
        document = module.document
        instances = document.get("instances") if isinstance(document, dict) else None
        if not isinstance(instances, dict):
            return []
        names = []
        for instance in instances.values():
            if isinstance(instance, dict):
                instance = instance.get("component")
            if isinstance(instance, str):
                names.append(instance)
        return names

    def _resolve_schematics(self):
        index = {}
        for name, record in self.records.items():
            short = name.rpartition(".")[2]
            if short in index:
                continue
            written = record.get("decorators", [])
            resolved = record.get("resolved_decorators", [])
            if any(d in written or d in resolved for d in ACCEPTED_DECORATORS):
                index[short] = name
        for record, names in self.pending_gets:
            record["resolved_component_gets"] = list(dict.fromkeys(index.get(n, n) for n in names))
