{{ ui_inputs }}

fn render_freeform(canvas_position: vec2<f32>) -> vec4<f32> {
// MARK: Content
{{ function_body }}
// ENDMARK: Content
}

// MARK: Helpers
{{ helpers }}
