// Module decoding: the header, the sections in their order, constant expressions and the
// module-level checks. Function bodies go to the translator.
#include <cstring>
#include <unordered_set>

#include "wasm/opcodes.h"
#include "wasm/translate.h"

namespace qb::wasm {
namespace decode {
namespace {

// ---- module ---------------------------------------------------------------------------------
class ModuleCompiler {
 public:
  ModuleCompiler(const uint8_t* b, size_t n, const CompileOptions& opt, TypeRegistry& reg)
      : r_{b, b + n}, opt_(opt), reg_(reg) {}

  std::shared_ptr<ModuleInfo> run();

 private:
  Reader r_;
  const CompileOptions& opt_;
  TypeRegistry& reg_;
  std::shared_ptr<ModuleInfo> m_ = std::make_shared<ModuleInfo>();
  std::unordered_set<uint32_t> refs_;
  std::optional<uint32_t> data_count_;
  uint32_t n_declared_funcs_ = 0;
  bool have_code_ = false;
  bool have_data_ = false;

  ConstExpr const_expr(Reader& r, ValType expect);
  void section(SectionId id, Reader& r);
};

// Without extended constant expressions a constant expression is one value producer; a
// global.get there may name only an imported (immutable) global, in global initialisers and
// segment offsets alike.
ConstExpr ModuleCompiler::const_expr(Reader& r, ValType expect) {
  ConstExpr e;
  ValType t;
  WasmOp b = (WasmOp)r.u8();
  switch (b) {
    case WasmOp::I32_CONST: e.kind = ConstExpr::Const; e.bits = (uint64_t)(uint32_t)(int32_t)r.sleb(32); t = ValType::I32; break;
    case WasmOp::I64_CONST: e.kind = ConstExpr::Const; e.bits = (uint64_t)r.sleb(64); t = ValType::I64; break;
    case WasmOp::F32_CONST: e.kind = ConstExpr::Const; e.bits = r.f32bits(); t = ValType::F32; break;
    case WasmOp::F64_CONST: e.kind = ConstExpr::Const; e.bits = r.f64bits(); t = ValType::F64; break;
    case WasmOp::REF_NULL: e.kind = ConstExpr::RefNull; t = read_reftype(r); break;
    case WasmOp::REF_FUNC: {
      e.kind = ConstExpr::RefFunc;
      e.index = r.u32();
      if (e.index >= m_->func_types.size()) fail("unknown function " + std::to_string(e.index));
      refs_.insert(e.index);
      t = ValType::FuncRef;
      break;
    }
    case WasmOp::GLOBAL_GET: {
      e.kind = ConstExpr::GlobalGet;
      e.index = r.u32();
      if (e.index >= m_->n_global_imports) fail("unknown global " + std::to_string(e.index));
      if (m_->global_types[e.index].mut) fail("constant expression required");
      t = m_->global_types[e.index].type;
      break;
    }
    case WasmOp::END: fail("type mismatch: empty constant expression");
    default: fail("constant expression required");
  }
  if (r.eof()) fail("unexpected end: END opcode expected");
  WasmOp end = (WasmOp)r.u8();
  if (end != WasmOp::END) {
    switch (end) {
      case WasmOp::I32_ADD: case WasmOp::I32_SUB: case WasmOp::I32_MUL: case WasmOp::I64_ADD:
      case WasmOp::I64_SUB: case WasmOp::I64_MUL: case WasmOp::I32_CONST: case WasmOp::I64_CONST:
      case WasmOp::F32_CONST: case WasmOp::F64_CONST: case WasmOp::GLOBAL_GET: case WasmOp::REF_NULL:
      case WasmOp::REF_FUNC:
        fail("constant expression required / type mismatch");
      default: fail("constant expression required");
    }
  }
  if (t != expect) fail("type mismatch");
  return e;
}

std::shared_ptr<ModuleInfo> ModuleCompiler::run() {
  ModuleInfo& m = *m_;
  if (r_.left() < 4 || std::memcmp(r_.p, "\0asm", 4) != 0) fail("magic header not detected");
  r_.p += 4;
  if (r_.left() < 4) fail("unexpected end");
  uint32_t ver;
  std::memcpy(&ver, r_.p, 4);
  if (ver != 1) fail("unknown binary version");
  r_.p += 4;
  m.original.assign(r_.p - 8, r_.p);
  static const int order[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};  // id -> rank
  // rank: type1 import2 func3 table4 mem5 global6 export7 start8 elem9 datacount10 code11 data12
  int last_rank = 0;
  while (!r_.eof()) {
    const uint8_t* sec_start = r_.p;
    uint8_t id = r_.u8();
    uint32_t size = r_.u32();
    if (size > r_.left()) fail("length out of bounds / unexpected end");
    Reader sr{r_.p, r_.p + size};
    r_.p += size;
    if (id == (uint8_t)SectionId::CUSTOM) {
      sr.name();  // custom section: name checked, contents ignored
      continue;
    }
    // the serialised form keeps only what defines the module
    m.original.insert(m.original.end(), sec_start, r_.p);
    if (id > (uint8_t)SectionId::DATA_COUNT) fail("malformed section id");
    int rank = order[id];
    if (rank <= last_rank) fail("unexpected content after last section / junk after last section");
    last_rank = rank;
    section((SectionId)id, sr);
    if (!sr.eof()) fail("section size mismatch");
  }
  if (n_declared_funcs_ != m.funcs.size() && !have_code_ && n_declared_funcs_ > 0)
    fail("function and code section have inconsistent lengths");
  if (n_declared_funcs_ != m.funcs.size()) fail("function and code section have inconsistent lengths");
  if (data_count_ && *data_count_ != m.datas.size())
    fail(std::string("data count and data section have inconsistent lengths") + (have_data_ ? "" : " (no data section)"));
  return m_;
}

void ModuleCompiler::section(SectionId id, Reader& r) {
  ModuleInfo& m = *m_;
  switch (id) {
    case SectionId::TYPE: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t form = r.u8();
        if (form != FUNCTYPE_FORM) fail("integer representation too long / malformed functype");
        FuncType ft;
        uint32_t np = r.u32();
        if (np > r.left()) fail("unexpected end");
        for (uint32_t k = 0; k < np; ++k) ft.params.push_back(read_valtype(r));
        uint32_t nr = r.u32();
        if (nr > r.left()) fail("unexpected end");
        for (uint32_t k = 0; k < nr; ++k) ft.results.push_back(read_valtype(r));
        m.type_ids.push_back(reg_.intern(ft));
        m.types.push_back(std::move(ft));
      }
      break;
    }
    case SectionId::IMPORT: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        Import im;
        im.module = r.name();
        im.name = r.name();
        uint8_t k = r.u8();
        switch (k) {
          case (uint8_t)ExternKind::Func:
            im.kind = ExternKind::Func;
            im.type_index = r.u32();
            if (im.type_index >= m.types.size()) fail("unknown type");
            m.func_types.push_back(im.type_index);
            m.n_func_imports++;
            break;
          case (uint8_t)ExternKind::Table:
            im.kind = ExternKind::Table;
            im.table.elem = read_reftype(r);
            im.table.limits = read_limits(r, false);
            check_limits(im.table.limits, 0xffffffffull, "table");
            m.tables.push_back(im.table);
            m.n_table_imports++;
            break;
          case (uint8_t)ExternKind::Memory:
            im.kind = ExternKind::Memory;
            im.memory = read_limits(r, true);
            check_limits(im.memory, MAX_PAGES, "memory");
            m.memories.push_back(im.memory);
            m.n_mem_imports++;
            break;
          case (uint8_t)ExternKind::Global: {
            im.kind = ExternKind::Global;
            im.global.type = read_valtype(r);
            uint8_t mu = r.u8();
            if (mu > 1) fail("malformed mutability");
            im.global.mut = mu == 1;
            m.global_types.push_back(im.global);
            m.n_global_imports++;
            break;
          }
          default: fail("malformed import kind");
        }
        m.imports.push_back(std::move(im));
      }
      if (m.memories.size() > 1) fail("multiple memories");
      break;
    }
    case SectionId::FUNCTION: {
      uint32_t n = r.u32();
      if (n > r.left() || n > MAX_FUNCS) fail("unexpected end");
      n_declared_funcs_ = n;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t t = r.u32();
        if (t >= m.types.size()) fail("unknown type");
        m.func_types.push_back(t);
      }
      break;
    }
    case SectionId::TABLE: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        TableType t;
        t.elem = read_reftype(r);
        t.limits = read_limits(r, false);
        check_limits(t.limits, 0xffffffffull, "table");
        m.tables.push_back(t);
      }
      break;
    }
    case SectionId::MEMORY: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        Limits l = read_limits(r, true);
        check_limits(l, MAX_PAGES, "memory");
        m.memories.push_back(l);
      }
      if (m.memories.size() > 1) fail("multiple memories");
      break;
    }
    case SectionId::GLOBAL: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        GlobalDef g;
        g.type.type = read_valtype(r);
        uint8_t mu = r.u8();
        if (mu > 1) fail("malformed mutability");
        g.type.mut = mu == 1;
        g.init = const_expr(r, g.type.type);
        m.global_types.push_back(g.type);
        m.globals.push_back(g);
      }
      break;
    }
    case SectionId::EXPORT: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      std::unordered_set<std::string> names;
      for (uint32_t i = 0; i < n; ++i) {
        Export e;
        e.name = r.name();
        uint8_t k = r.u8();
        if (k > 3) fail("malformed export kind");
        e.kind = (ExternKind)k;
        e.index = r.u32();
        size_t lim = k == 0 ? m.func_types.size() : k == 1 ? m.tables.size() : k == 2 ? m.memories.size() : m.global_types.size();
        if (e.index >= lim) fail(std::string("unknown ") + (k == 0 ? "function" : k == 1 ? "table" : k == 2 ? "memory" : "global"));
        if (k == 0) refs_.insert(e.index);
        if (!names.insert(e.name).second) fail("duplicate export name");
        m.exports.push_back(std::move(e));
      }
      break;
    }
    case SectionId::START: {
      uint32_t f = r.u32();
      if (f >= m.func_types.size()) fail("unknown function");
      const FuncType& ft = m.func_type(f);
      if (!ft.params.empty() || !ft.results.empty()) fail("start function");
      m.start = f;
      break;
    }
    case SectionId::ELEMENT: {
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        ElemSeg s;
        uint32_t flags = r.u32();
        if (flags > 7) fail("malformed elements segment kind");
        bool passive_or_decl = flags & 1;
        bool explicit_table = flags & 2;
        bool exprs = flags & 4;
        if (!passive_or_decl) {
          s.mode = ElemSeg::Active;
          if (explicit_table) s.table = r.u32();
          if (s.table >= m.tables.size()) fail("unknown table " + std::to_string(s.table));
          s.offset = const_expr(r, ValType::I32);
        } else {
          s.mode = explicit_table ? ElemSeg::Declarative : ElemSeg::Passive;
        }
        if (passive_or_decl || explicit_table) {
          if (exprs) s.type = read_reftype(r);
          else if (r.u8() != 0x00) fail("malformed element kind");
        }
        uint32_t cnt = r.u32();
        if (cnt > r.left()) fail("unexpected end");
        for (uint32_t k = 0; k < cnt; ++k) {
          if (exprs) {
            s.items.push_back(const_expr(r, s.type));
          } else {
            ConstExpr e;
            e.kind = ConstExpr::RefFunc;
            e.index = r.u32();
            if (e.index >= m.func_types.size()) fail("unknown function " + std::to_string(e.index));
            refs_.insert(e.index);
            s.items.push_back(e);
          }
        }
        if (s.mode == ElemSeg::Active && m.tables[s.table].elem != s.type) fail("type mismatch");
        m.elems.push_back(std::move(s));
      }
      break;
    }
    case SectionId::DATA_COUNT: data_count_ = r.u32(); break;
    case SectionId::CODE: {
      have_code_ = true;
      uint32_t n = r.u32();
      if (n != n_declared_funcs_) fail("function and code section have inconsistent lengths");
      m.funcs.resize(n);
      m.code.reserve(r.left());
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t size = r.u32();
        if (size > r.left()) fail("unexpected end");
        Reader br{r.p, r.p + size};
        r.p += size;
        CompiledFunc& cf = m.funcs[i];
        uint32_t fi = m.n_func_imports + i;
        cf.type_index = m.func_types[fi];
        translate_function(m, opt_, refs_, data_count_, br, fi, cf);
      }
      break;
    }
    case SectionId::DATA: {
      have_data_ = true;
      uint32_t n = r.u32();
      if (n > r.left()) fail("unexpected end");
      for (uint32_t i = 0; i < n; ++i) {
        DataSeg d;
        uint32_t flags = r.u32();
        if (flags > 2) fail("malformed data segment kind");
        if (flags == 1) {
          d.active = false;
        } else {
          if (flags == 2) d.memory = r.u32();
          if (d.memory >= m.memories.size()) fail("unknown memory " + std::to_string(d.memory));
          d.offset = const_expr(r, ValType::I32);
        }
        uint32_t len = r.u32();
        const uint8_t* p = r.bytes(len);
        d.begin = (uint32_t)m.data_bytes.size();
        d.size = len;
        m.data_bytes.insert(m.data_bytes.end(), p, p + len);
        m.datas.push_back(d);
      }
      break;
    }
    default: fail("malformed section id");
  }
}

}  // namespace
}  // namespace decode

Result<std::shared_ptr<ModuleInfo>> compile_module(const uint8_t* bytes, size_t size,
                                               const CompileOptions& opt, TypeRegistry& reg) {
  try {
    decode::ModuleCompiler mc(bytes, size, opt, reg);
    auto m = mc.run();
    m->code.shrink_to_fit();
    return std::shared_ptr<ModuleInfo>(std::move(m));
  } catch (const decode::DecodeError& e) {
    return err(e.msg);
  } catch (const std::bad_alloc&) {
    return err("module too large");
  }
}

}  // namespace qb::wasm
